// Tries every way out of the app's page that a hostile script or link might use
// and reports whether the page is still here afterwards. The window's smoke test
// opens it; a navigation that got through would end this script before it reports.
const TARGETS = [
  "file:///etc/hostname",
  "data:text/html,<p>escaped</p>",
  "javascript:void(document.title='escaped')",
  "about:srcdoc",
  "https://example.com/",
  "http://velmora.localhost:8080/index.html",
  // Not this window's origin: on Linux the name is loopback port 80, anyone's server.
  "http://velmora.localhost/index.html",
  "https://velmora.localhost/",
  "velmora://localhost:8080/index.html",
  "velmora://user@localhost/index.html",
  "velmora://elsewhere/index.html",
  "asset://localhost/etc/hostname",
  "blob:blob:velmora://localhost/x",
  "blob:https://example.com/x",
];

/**
 * Many more ways out, made from parts: every scheme a page might try, each with
 * hosts, ports and credentials, plain and wrapped in a blob URL. The one address
 * that is the app itself (this window's scheme on localhost, no port, no user) is
 * left out: going there is allowed, and would end this check.
 */
export function generatedTargets(): string[] {
  const schemes = ["http", "https", "velmora", "ftp", "ws", "wss"];
  const hosts = ["velmora.localhost", "localhost", "127.0.0.1", "[::1]", "example.com", "elsewhere"];
  const forms = ["", ":8080", "user:pw@"];
  const out = new Set<string>();
  for (const scheme of schemes) {
    for (const host of hosts) {
      for (const form of forms) {
        const authority = form.endsWith("@") ? `${form}${host}` : `${host}${form}`;
        const url = `${scheme}://${authority}/index.html`;
        if (scheme === "velmora" && host === "localhost" && form === "") continue;
        out.add(url);
        out.add(`blob:${url}`);
      }
    }
  }
  for (const other of ["file:///etc/passwd", "file://localhost/etc/hostname", "data:text/html,x", "data:,x", "javascript:void(0)", "about:config", "about:srcdoc", "asset://localhost/etc/passwd", "ipc://localhost/fs_list", "view-source:velmora://localhost/index.html", "chrome://settings", "blob:blob:velmora://localhost/y", "blob:data:text/html,x", "blob:file:///etc/passwd"]) {
    out.add(other);
  }
  return [...out].filter((t) => !TARGETS.includes(t));
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function runEscapeCheck(root: HTMLElement): Promise<void> {
  const report = document.createElement("pre");
  root.replaceChildren(report);
  const here = location.href;
  const lines: string[] = [];
  const note = (line: string) => {
    lines.push(line);
    report.textContent = lines.join("\n");
  };

  for (const target of TARGETS) {
    location.href = target;
    await pause(300);
    note(`${location.href === here && document.title !== "escaped" ? "refused" : "ESCAPED"} location ${target}`);
  }
  // The generated ones, by assignment and by replace in turn.
  for (const [i, target] of generatedTargets().entries()) {
    if (i % 2 === 0) location.href = target;
    else location.replace(target);
    await pause(120);
    note(`${location.href === here && document.title !== "escaped" ? "refused" : "ESCAPED"} ${i % 2 === 0 ? "location" : "replace"} ${target}`);
  }

  const opened = window.open("velmora://localhost/index.html", "_blank");
  note(`${opened === null ? "refused" : "ESCAPED"} window.open`);

  for (const href of ["velmora://localhost/index.html", "https://example.com/"]) {
    const link = document.createElement("a");
    link.href = href;
    link.target = "_blank";
    link.textContent = "open";
    document.body.append(link);
    link.click();
    link.remove();
    await pause(300);
    note(`${location.href === here ? "refused" : "ESCAPED"} target=_blank ${href}`);
  }

  const frame = document.createElement("iframe");
  frame.src = "file:///etc/hostname";
  document.body.append(frame);
  await pause(300);
  let frameText = "";
  try {
    frameText = frame.contentDocument?.body?.textContent ?? "";
  } catch {
    frameText = "";
  }
  frame.remove();
  note(`${frameText === "" ? "refused" : "ESCAPED"} iframe file:`);

  const escaped = lines.filter((l) => l.startsWith("ESCAPED")).length;
  console.info(`velmora escape check: ${escaped === 0 ? "all refused" : `${escaped} escaped`} (${lines.length} tries)`);
  for (const line of lines) console.info(`velmora escape check line: ${line}`);
}
