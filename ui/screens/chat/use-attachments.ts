// The attachments of the message being written: admitted from the picker, read
// and indexed on the spot, taken off (stopping the read, removing what it stored).
import { useCallback, useRef, useState } from "react";
import type { NativeBridge } from "../../bridge";
import type { DocumentReader } from "../../documents/document-reader";
import { newId } from "../shell/ports";
import { admitFiles, kindOf, type ComposerAttachment, type PickedFile } from "./attachments";

export interface AttachmentControls {
  list: ComposerAttachment[];
  /** Opens the document picker for what is still allowed. */
  pickDocuments(): Promise<void>;
  add(files: PickedFile[]): void;
  remove(id: string): void;
  /** After a send: the list empties, nothing is removed. */
  clear(): void;
}

export function useAttachments(native: Pick<NativeBridge, "pickFiles">, reader: DocumentReader, toast: (text: string) => void): AttachmentControls {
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
          status: kind === "unsupported" ? "unsupported" : "reading",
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

  const pickDocuments = useCallback(async () => {
    if (current.current.length >= 5) {
      toast("Up to 5 files per message");
      return;
    }
    try {
      add(await native.pickFiles({ kind: "document", multiple: true }));
    } catch {
      toast("Velmora could not open that. Try again.");
    }
  }, [native, add, toast]);

  const remove = useCallback(
    (id: string) => {
      const a = current.current.find((x) => x.id === id);
      if (!a) return;
      reader.cancel(id);
      if (a.documentId) void reader.discard({ documentId: a.documentId }).catch(() => undefined);
      current.current = current.current.filter((x) => x.id !== id);
      setList(current.current);
    },
    [reader],
  );

  const clear = useCallback(() => {
    current.current = [];
    setList([]);
  }, []);

  return { list, pickDocuments, add, remove, clear };
}
