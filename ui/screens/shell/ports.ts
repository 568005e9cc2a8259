// What the screens reach outside the page through: the clipboard, new ids and
// the attachment files.
import { decodeBase64, type NativeBridge, type PickedFile } from "../../bridge";
import { SAMPLE_PHOTO_JPEG_BASE64 } from "./sample-photo-data";
export function newId(): string {
  const bytes = new Uint8Array(5);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** Writes text to the clipboard, falling back to a hidden text area; whether it worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

/** An attachment's file name as kept in the attachments folder: plain characters, at most 80. */
export function safeAttachmentName(name: string): string {
  const safe = Array.from(name.replace(/[^\p{L}\p{N}_. -]/gu, "_")).slice(0, 80).join("");
  return safe === "" ? "file" : safe;
}

type FileNative = Pick<NativeBridge, "fsMkdirp" | "fsRename" | "fsRemove" | "fsAppend" | "fsExists">;

export interface AttachmentFiles {
  /** Moves an imported image into the attachments folder; its new path. */
  persist(attachment: { path: string; name: string }): Promise<string>;
  discard(path: string): Promise<void>;
}

export function attachmentFiles(native: FileNative, attachmentsDir: string): AttachmentFiles {
  return {
    async persist(a) {
      await native.fsMkdirp(attachmentsDir);
      const to = `${attachmentsDir}/${newId()}-${safeAttachmentName(a.name)}`;
      await native.fsRename(a.path, to);
      return to;
    },
    discard: (path) => native.fsRemove(path),
  };
}

/** Writes the sample photo into the cache folder, as the picker would hand over a file. */
export async function samplePhoto(native: FileNative, cacheDir: string): Promise<PickedFile> {
  const bytes = decodeBase64(SAMPLE_PHOTO_JPEG_BASE64);
  const path = `${cacheDir}/trail-sign.jpg`;
  await native.fsMkdirp(cacheDir);
  // Appending builds the file: start from nothing.
  if (await native.fsExists(path)) await native.fsRemove(path);
  await native.fsAppend(path, bytes);
  return { name: "trail-sign.jpg", sizeBytes: bytes.length, mimeType: "image/jpeg", path };
}
