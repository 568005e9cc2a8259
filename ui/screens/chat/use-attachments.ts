// The attachments of the message being written: admitted from the picker, read
// and indexed on the spot, taken off (stopping the read, removing what it stored).
import { useCallback, useMemo, useRef, useState } from "react";
import type { NativeBridge } from "../../bridge";
import type { DocumentReader } from "../../documents/document-reader";
import { newId, type AttachmentFiles } from "../shell/ports";
import { MAX_FILES_PER_MESSAGE, MAX_FILE_BYTES, admitFiles, kindOf, type ComposerAttachment, type PickedFile } from "./attachments";

export interface AttachmentControls {
  list: ComposerAttachment[];
  /** Opens the document or photo picker for what is still allowed. */
  pick(kind: "document" | "photo"): Promise<void>;
  add(files: PickedFile[]): void;
  remove(id: string): void;
  /** Takes every attachment off, as removing each would. */
  removeAll(): void;
  /** After a send: the list empties, nothing is removed. */
  clear(): void;
}

export interface AttachmentPorts {
  native: Pick<NativeBridge, "pickFiles">;
  reader: DocumentReader;
  files: AttachmentFiles;
  toast(text: string): void;
}

export function useAttachments({ native, reader, files, toast }: AttachmentPorts): AttachmentControls {
  const [list, setList] = useState<ComposerAttachment[]>([]);
  const current = useRef(list);
  current.current = list;
  const update = useCallback((id: string, patch: Partial<ComposerAttachment>) => {
    setList((l) => l.map((a) => (a.id === id ? { ...a, ...patch } : a)));
  }, []);

  const add = useCallback(
    (files: PickedFile[]) => {
      const { admitted, toast: said } = admitFiles(files, current.current);
      if (said) toast(said);
      const added = admitted.map((f): ComposerAttachment => {
        const kind = kindOf(f.name, f.mimeType);
        return {
          id: newId(),
          name: f.name,
          sizeBytes: f.sizeBytes,
          mimeType: f.mimeType,
          path: f.path,
          kind: kind === "image" ? "image" : "document",
          status: kind === "unsupported" ? "unsupported" : f.sizeBytes > MAX_FILE_BYTES ? "too_big" : "reading",
          progress: null,
          pages: null,
          documentId: null,
        };
      });
      current.current = [...current.current, ...added];
      setList(current.current);
      for (const a of added.filter((x) => x.status === "reading")) {
        void reader
          .read({ id: a.id, name: a.name, mimeType: a.mimeType, path: a.path, kind: a.kind, sizeBytes: a.sizeBytes }, (progress) => update(a.id, { progress }))
          .then(
            (r) => {
              // Taken off while it was read: what it stored goes too.
              if (!current.current.some((x) => x.id === a.id)) {
                if (r.documentId) void reader.discard({ documentId: r.documentId }).catch(() => undefined);
                return;
              }
              update(a.id, {
                status: r.status,
                progress: 100,
                pages: r.pages ?? null,
                documentId: r.documentId ?? null,
                ...(r.sizeBytes !== undefined ? { sizeBytes: r.sizeBytes } : {}),
              });
            },
            () => update(a.id, { status: "failed", progress: null }),
          );
      }
    },
    [reader, toast, update],
  );

  const pick = useCallback(
    async (kind: "document" | "photo") => {
      const left = MAX_FILES_PER_MESSAGE - current.current.length;
      if (left <= 0) {
        toast(`Up to ${MAX_FILES_PER_MESSAGE} files per message`);
        return;
      }
      try {
        add(await native.pickFiles({ kind, multiple: left > 1 }));
      } catch {
        toast("Velmora could not open that. Try again.");
      }
    },
    [native, add, toast],
  );

  const takeOff = useCallback(
    (a: ComposerAttachment) => {
      reader.cancel(a.id);
      if (a.documentId) void reader.discard({ documentId: a.documentId }).catch(() => undefined);
      // The imported copy goes too; nothing else refers to it.
      void files.discard(a.path).catch(() => undefined);
    },
    [reader, files],
  );

  const remove = useCallback(
    (id: string) => {
      const a = current.current.find((x) => x.id === id);
      if (!a) return;
      takeOff(a);
      current.current = current.current.filter((x) => x.id !== id);
      setList(current.current);
    },
    [takeOff],
  );

  const removeAll = useCallback(() => {
    for (const a of current.current) takeOff(a);
    current.current = [];
    setList([]);
  }, [takeOff]);

  const clear = useCallback(() => {
    current.current = [];
    setList([]);
  }, []);

  return useMemo(() => ({ list, pick, add, remove, removeAll, clear }), [list, pick, add, remove, removeAll, clear]);
}
