// Documents written at test time by the programs people make them with (pandoc,
// LibreOffice, groff with Ghostscript, qpdf, iconv), so that the readers are checked
// against real output rather than bytes written by hand. The programs come from
// scripts/deps.sh: a missing one fails the test that needs it, never skips it.
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, delimiter, join } from "node:path";
import { pathToFileURL } from "node:url";

/** Each program and the Debian package it comes from. */
const PACKAGE_OF = {
  pandoc: "pandoc",
  soffice: "libreoffice-writer-nogui and libreoffice-calc-nogui",
  groff: "groff-base",
  ps2pdf: "ghostscript",
  gs: "ghostscript",
  qpdf: "qpdf",
  iconv: "libc-bin",
} as const;

export type Tool = keyof typeof PACKAGE_OF;

function onPath(program: string): boolean {
  return (process.env.PATH ?? "").split(delimiter).some((dir) => {
    try {
      accessSync(join(dir, program), constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

/** Fails, naming the packages to install, when any of the programs is not there. */
export function requireTools(...tools: Tool[]): void {
  const missing = tools.filter((t) => !onPath(t));
  if (missing.length > 0) {
    const packages = [...new Set(missing.map((t) => PACKAGE_OF[t]))].join(", ");
    throw new Error(`Missing ${missing.join(", ")}: these tests make real files with them. Install ${packages} (scripts/deps.sh does).`);
  }
}

/** One document for LibreOffice to open and save under another format. */
export interface OfficeSave {
  source: string;
  target: string;
  /** LibreOffice's export filter name, such as "MS Word 97". */
  filter: string;
  /** The filter's option string (the CSV export's separators and character set). */
  options?: string;
  /** Saves an encrypted Office Open XML package opened with this password. */
  password?: string;
}

// A Basic module for the private profile. `--convert-to` in this LibreOffice cannot set
// a password, so the saves that need one (and those with filter options) go through
// the same store call a person's "Save as" makes. The job list is a file of
// tab-separated lines; any failure is written beside it, never shown as a dialog
// (which would hang a headless run).
const SAVE_MODULE = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE script:module PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" "module.dtd">
<script:module xmlns:script="http://openoffice.org/2000/script" script:name="Module1" script:language="StarBasic">
Sub SaveAll
  On Error GoTo Failed
  Dim jobs As Integer, row As String, parts As Variant, doc As Object
  Dim load(0) As New com.sun.star.beans.PropertyValue
  Dim secret(1) As New com.sun.star.beans.NamedValue
  Dim locked(1) As New com.sun.star.beans.PropertyValue
  Dim plain(1) As New com.sun.star.beans.PropertyValue
  load(0).Name = &quot;Hidden&quot;
  load(0).Value = True
  jobs = FreeFile
  Open Environ(&quot;OFFICE_JOBS&quot;) For Input As #jobs
  Do While Not EOF(jobs)
    Line Input #jobs, row
    If row &lt;&gt; &quot;&quot; Then
      parts = Split(row, Chr(9))
      doc = StarDesktop.loadComponentFromURL(ConvertToURL(parts(0)), &quot;_blank&quot;, 0, load())
      If parts(4) &lt;&gt; &quot;&quot; Then
        secret(0).Name = &quot;OOXPassword&quot;
        secret(0).Value = parts(4)
        secret(1).Name = &quot;CryptoType&quot;
        secret(1).Value = &quot;Standard&quot;
        locked(0).Name = &quot;FilterName&quot;
        locked(0).Value = parts(2)
        locked(1).Name = &quot;EncryptionData&quot;
        locked(1).Value = secret
        doc.storeToURL(ConvertToURL(parts(1)), locked())
      Else
        plain(0).Name = &quot;FilterName&quot;
        plain(0).Value = parts(2)
        plain(1).Name = &quot;FilterOptions&quot;
        plain(1).Value = parts(3)
        doc.storeToURL(ConvertToURL(parts(1)), plain())
      End If
      doc.close(True)
    End If
  Loop
  Close #jobs
  StarDesktop.terminate()
  Exit Sub
Failed:
  Dim report As Integer
  report = FreeFile
  Open Environ(&quot;OFFICE_JOBS&quot;) &amp; &quot;.error&quot; For Output As #report
  Print #report, &quot;line &quot; &amp; Erl &amp; &quot;: &quot; &amp; Error$
  Close #report
  StarDesktop.terminate()
End Sub
</script:module>
`;

/** LibreOffice's first start in a new profile takes longer than the work itself. */
const OFFICE_TIMEOUT_MS = 120_000;
const TOOL_TIMEOUT_MS = 60_000;

/** A temporary folder of generated documents; names are relative to it. */
export class RealFiles {
  readonly dir = mkdtempSync(join(tmpdir(), "velmora-real-files-"));
  private readonly profile = join(this.dir, ".office-profile");

  path(name: string): string {
    return join(this.dir, name);
  }

  write(name: string, content: string | Uint8Array): void {
    writeFileSync(this.path(name), content);
  }

  read(name: string): Uint8Array {
    return new Uint8Array(readFileSync(this.path(name)));
  }

  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Runs a program in the folder; its standard output, or an error with what it said. */
  run(program: Tool, args: string[], options: { env?: Record<string, string>; timeoutMs?: number } = {}): Promise<Buffer> {
    const timeoutMs = options.timeoutMs ?? TOOL_TIMEOUT_MS;
    return new Promise((resolve, reject) => {
      // Its own process group: LibreOffice starts a second process that must go with it on a timeout.
      const child = spawn(program, args, { cwd: this.dir, env: { ...process.env, ...options.env }, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      const out: Buffer[] = [];
      const err: Buffer[] = [];
      child.stdout.on("data", (b: Buffer) => out.push(b));
      child.stderr.on("data", (b: Buffer) => err.push(b));
      const timer = setTimeout(() => {
        if (child.pid !== undefined) {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {
            // Already gone.
          }
        }
        reject(new Error(`${program} ${args.join(" ")} took more than ${timeoutMs} ms`));
      }, timeoutMs);
      child.on("error", (e) => {
        clearTimeout(timer);
        reject(new Error(`${program} could not be started (${e.message}); install ${PACKAGE_OF[program]} (scripts/deps.sh does)`));
      });
      child.on("close", (code, signal) => {
        clearTimeout(timer);
        if (code === 0) resolve(Buffer.concat(out));
        else reject(new Error(`${program} ${args.join(" ")} failed (${code ?? signal}): ${Buffer.concat(err).toString().trim()}`));
      });
    });
  }

  /** Checks that each named file was made: some programs say a failure only in their output. */
  private expectMade(names: string[], said: string): void {
    const missing = names.filter((n) => !existsSync(this.path(n)));
    if (missing.length > 0) throw new Error(`${missing.join(", ")} not made: ${said.trim()}`);
  }

  /** Markdown to Word with pandoc. */
  async pandocDocx(source: string, target: string): Promise<void> {
    await this.run("pandoc", ["--from", "markdown", "--to", "docx", "--output", target, source]);
  }

  private officeArgs(): string[] {
    return ["--headless", "--norestore", `-env:UserInstallation=${pathToFileURL(this.profile).href}`];
  }

  /**
   * Converts many documents in one LibreOffice start (`--convert-to`), such as
   * "docx:MS Word 2007 XML" or "xlsx"; each result has its source's name with the
   * new extension.
   */
  async officeConvert(to: string, sources: string[]): Promise<string[]> {
    const ext = to.split(":")[0]!;
    const targets = sources.map((s) => `${basename(s).replace(/\.[^.]*$/, "")}.${ext}`);
    const said = await this.run("soffice", [...this.officeArgs(), "--convert-to", to, "--outdir", this.dir, ...sources], { timeoutMs: OFFICE_TIMEOUT_MS });
    this.expectMade(targets, said.toString());
    return targets;
  }

  /** Saves documents through LibreOffice's own store call, in one start: passwords and filter options. */
  async officeSave(saves: OfficeSave[]): Promise<void> {
    const module = join(this.profile, "user", "basic", "Standard", "Module1.xba");
    // A new profile gets its macro folders on first start, overwriting anything put there before.
    if (!existsSync(module)) await this.run("soffice", [...this.officeArgs(), "--terminate_after_init"], { timeoutMs: OFFICE_TIMEOUT_MS });
    if (!existsSync(module)) throw new Error(`LibreOffice made no macro library in ${this.profile}`);
    writeFileSync(module, SAVE_MODULE);
    const jobs = this.path("office-jobs.tsv");
    const row = (s: OfficeSave) => [this.path(s.source), this.path(s.target), s.filter, s.options ?? "", s.password ?? ""];
    for (const s of saves) {
      if (row(s).some((field) => /[\t\n]/.test(field))) throw new Error(`a tab or line break in ${JSON.stringify(s)}`);
    }
    writeFileSync(jobs, `${saves.map((s) => row(s).join("\t")).join("\n")}\n`);
    rmSync(`${jobs}.error`, { force: true });
    await this.run("soffice", [...this.officeArgs(), "vnd.sun.star.script:Standard.Module1.SaveAll?language=Basic&location=application"], {
      env: { OFFICE_JOBS: jobs },
      timeoutMs: OFFICE_TIMEOUT_MS,
    });
    if (existsSync(`${jobs}.error`)) throw new Error(`LibreOffice could not save: ${readFileSync(`${jobs}.error`, "utf8").trim()}`);
    this.expectMade(
      saves.map((s) => s.target),
      "LibreOffice reported nothing",
    );
  }

  /** A troff text set by groff as PostScript and made a PDF by Ghostscript. */
  async troffPdf(source: string, target: string): Promise<void> {
    const ps = `${target}.ps`;
    this.write(ps, await this.run("groff", ["-Tps", "-Kutf8", source]));
    await this.run("ps2pdf", [ps, target]);
  }

  /** Every page of a PDF made a picture, as a scanner would give it: no text left to read. */
  async rasterisePdf(source: string, target: string): Promise<void> {
    await this.run("gs", ["-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfimage24", "-r72", "-o", target, source]);
  }

  /** Pages of several PDFs in one, with qpdf; ranges as qpdf writes them ("1", "1-z"). */
  async joinPdfs(target: string, parts: [file: string, pages: string][]): Promise<void> {
    await this.run("qpdf", ["--empty", "--pages", ...parts.flatMap(([file, pages]) => [file, pages]), "--", target]);
  }

  /**
   * A PDF encrypted with qpdf; an empty user password opens without asking.
   * Restrictions are qpdf's own options, such as "--extract=n".
   */
  async encryptPdf(source: string, target: string, user: string, owner: string, bits: 128 | 256, restrictions: string[] = []): Promise<void> {
    // 128 bits is RC4, which qpdf writes only when told it is meant.
    const weak = bits < 256 ? ["--allow-weak-crypto"] : [];
    await this.run("qpdf", [...weak, "--encrypt", user, owner, String(bits), ...restrictions, "--", source, target]);
  }

  /** A UTF-8 file in another encoding, by iconv (its "UTF-16" has a byte-order mark). */
  async recode(source: string, target: string, encoding: string): Promise<void> {
    await this.run("iconv", ["--from-code=UTF-8", `--to-code=${encoding}`, `--output=${target}`, source]);
  }
}
