// A picture of a file in the app data (an attached or stored photo), shown
// through the shell's asset protocol; the address is released with the element.
import { useEffect, useState } from "react";
import type { NativeBridge } from "../../bridge";

export type ImageSource = Pick<NativeBridge, "fileUrl">;

const TYPES: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  webp: "image/webp",
  gif: "image/gif",
  bmp: "image/bmp",
  heic: "image/heic",
  heif: "image/heif",
};

export function imageTypeOf(path: string): string {
  const ext = path.includes(".") ? path.slice(path.lastIndexOf(".") + 1).toLowerCase() : "";
  return TYPES[ext] ?? "application/octet-stream";
}

export function FileImage({ source, path, alt, className }: { source: ImageSource; path: string; alt: string; className?: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let release: (() => void) | null = null;
    let live = true;
    setUrl(null);
    setFailed(false);
    source.fileUrl(path, imageTypeOf(path)).then(
      (r) => {
        if (!live) return r.release();
        release = r.release;
        setUrl(r.url);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
      release?.();
    };
  }, [source, path]);
  if (failed || url === null) return <span className={`${className ?? ""} image-missing`} role="img" aria-label={alt} />;
  return <img className={className} src={url} alt={alt} onError={() => setFailed(true)} />;
}
