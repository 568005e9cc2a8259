// Named moments on the way from Send to the first word, for the send benchmark's
// breakdown. Nothing is recorded unless a benchmark page installs a recorder.
type Recorder = (moment: string) => void;

let recorder: Recorder | null = null;

export function setTraceRecorder(next: Recorder | null): void {
  recorder = next;
}

export function trace(moment: string): void {
  recorder?.(moment);
}
