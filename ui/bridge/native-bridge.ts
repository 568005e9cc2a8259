import { decodeBase64, encodeBase64 } from "./base64";
import { ChunkQueue } from "./chunk-queue";
import { NativeError, badResult } from "./native-error";
import type { Transport } from "./transport";
import { trace } from "./trace";

/** How long `cancel` waits for the host's cancel command before giving up on it. */
export const CANCEL_TIMEOUT_MS = 3000;

// ---------------------------------------------------------------------------
// Result types

export interface AppInfo {
  version: string;
  platform: string;
  arch: string;
  engine?: string;
  /** Which credential store holds the database key, in words for the user. */
  keyStore?: string;
}

export interface AppDirs {
  root: string;
  models: string;
  state: string;
  attachments: string;
  imports: string;
  exports: string;
  cache: string;
  tmp: string;
  webview: string;
}

export interface SysInfo {
  totalMemoryBytes: number;
  availableMemoryBytes: number;
  logicalCores: number;
  physicalCores: number;
  cpuBrand: string;
  cpuFeatures: string[];
  osName: string;
  osVersion: string;
  arch: string;
}

export interface ProcessMemory {
  rssBytes: number;
  peakRssBytes: number;
}

export interface FileStat {
  size: number;
}

export type PickKind = "document" | "photo" | "model";

export interface PickOptions {
  kind: PickKind;
  multiple: boolean;
}

export interface PickedFile {
  name: string;
  path: string;
  sizeBytes: number;
  mimeType: string;
}

export interface ExportResult {
  saved: boolean;
  name: string;
}

export interface DbRunResult {
  changes: number;
}

export type DbRow = Record<string, unknown>;

export type EngineRole = "chat" | "embed";

export interface EngineStartArgs {
  role: EngineRole;
  modelPath: string;
  contextTokens: number;
  threads: number;
  projectorPath?: string;
  batchTokens?: number;
  flashAttention?: boolean;
  extra?: string[];
}

export interface EngineStarted {
  id: string;
  pid: number;
  variant: string;
  startedMs: number;
}

export type EngineState = "starting" | "ready" | "exited";

export interface EngineRecord {
  id: string;
  role: EngineRole;
  pid: number;
  variant: string;
  state: EngineState;
  exitCode?: number;
}

export interface EngineFetchArgs {
  id: string;
  /** Chosen by the caller; a fresh random id when omitted. */
  requestId?: string;
  method: "GET" | "POST";
  path: string;
  bodyJson?: string;
}

export interface StreamedResponse {
  body: ChunkQueue;
  /** Stops the stream; runs once, waits at most CANCEL_TIMEOUT_MS for the host. */
  cancel(): Promise<void>;
}

export interface StreamedCall {
  head: Record<string, unknown>;
  response: StreamedResponse;
}

export interface EngineResponse extends StreamedResponse {
  status: number;
  contentType: string | null;
}

export interface NetFetchArgs {
  /** Chosen by the caller; a fresh random id when omitted. */
  requestId?: string;
  url: string;
  /** Sent only when above 0. */
  rangeStart?: number;
}

export interface NetResponse extends StreamedResponse {
  status: number;
  contentRange: string | null;
  contentLength: number | null;
}

export interface NetStatus {
  online: boolean;
  metered: boolean;
}

export interface EngineLogLine {
  id: string;
  line: string;
}

export type StreamEvent = "engine-chunk" | "net-chunk";

// ---------------------------------------------------------------------------
// Shape checks

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function objectOf(command: string, value: unknown): Obj {
  if (!isObject(value)) throw badResult(command);
  return value;
}

function stringField(command: string, o: Obj, field: string): string {
  const v = o[field];
  if (typeof v !== "string") throw badResult(command, field);
  return v;
}

function numberField(command: string, o: Obj, field: string): number {
  const v = o[field];
  if (typeof v !== "number" || !Number.isFinite(v)) throw badResult(command, field);
  return v;
}

function booleanField(command: string, o: Obj, field: string): boolean {
  const v = o[field];
  if (typeof v !== "boolean") throw badResult(command, field);
  return v;
}

function nullableString(command: string, o: Obj, field: string): string | null {
  const v = o[field];
  if (v === null || v === undefined) return null;
  if (typeof v !== "string") throw badResult(command, field);
  return v;
}

function nullableNumber(command: string, o: Obj, field: string): number | null {
  const v = o[field];
  if (v === null || v === undefined) return null;
  if (typeof v !== "number" || !Number.isFinite(v)) throw badResult(command, field);
  return v;
}

function arrayOf(command: string, value: unknown): unknown[] {
  if (!Array.isArray(value)) throw badResult(command);
  return value;
}

function pickedFiles(command: string, value: unknown): PickedFile[] {
  return arrayOf(command, value).map((item) => {
    const o = objectOf(command, item);
    return {
      name: stringField(command, o, "name"),
      path: stringField(command, o, "path"),
      sizeBytes: numberField(command, o, "sizeBytes"),
      mimeType: typeof o.mimeType === "string" ? o.mimeType : "",
    };
  });
}

function engineRecord(item: unknown): EngineRecord {
  const c = "engine_status";
  const o = objectOf(c, item);
  const id = stringField(c, o, "id");
  const role = o.role;
  if (role !== "chat" && role !== "embed") throw badResult(c, "role");
  const pid = numberField(c, o, "pid");
  const variant = stringField(c, o, "variant");
  const state = o.state;
  if (state !== "starting" && state !== "ready" && state !== "exited") throw badResult(c, "state");
  const record: EngineRecord = { id, role, pid, variant, state };
  const exitCode = nullableNumber(c, o, "exitCode");
  if (exitCode !== null) record.exitCode = exitCode;
  return record;
}

// Optional arguments are left out rather than sent as undefined, so every
// transport serialises the same object.
function withoutUndefined(args: Obj): Obj {
  const out: Obj = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

// ---------------------------------------------------------------------------
// Stream payloads

interface ChunkPayload {
  base64: string;
  done: boolean;
  error: string | undefined;
}

function readChunk(p: Obj): ChunkPayload {
  return {
    base64: typeof p.base64 === "string" ? p.base64 : "",
    done: p.done === true,
    error: typeof p.error === "string" && p.error.length > 0 ? p.error : undefined,
  };
}

type Route = (payload: Obj) => void;

// ---------------------------------------------------------------------------

export class NativeBridge {
  private readonly transport: Transport;
  private readonly subscriptions = new Map<string, Promise<() => void>>();
  private readonly routes = new Map<string, Map<string, Route>>();
  private readonly routers = new Map<string, (payload: unknown) => void>();
  private readonly logHandlers = new Set<(line: EngineLogLine) => void>();

  constructor(transport: Transport) {
    this.transport = transport;
  }

  /** Invokes a command; every rejection becomes a NativeError. */
  async call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    try {
      return await this.transport.invoke(command, args);
    } catch (e) {
      throw NativeError.from(e);
    }
  }

  /** Whether the shell carries bytes as they are (see Transport.invokeBytes). */
  get carriesBytes(): boolean {
    return this.transport.invokeBytes !== undefined;
  }

  /** As call, with bytes as they are where the transport carries them (see Transport.invokeBytes). */
  async callBytes(command: string, args: Record<string, unknown>, bytesKey?: string, bytes?: Uint8Array): Promise<unknown> {
    if (!this.transport.invokeBytes) return this.call(command, args);
    try {
      return await this.transport.invokeBytes(command, args, bytesKey, bytes);
    } catch (e) {
      throw NativeError.from(e);
    }
  }

  /** A fresh random version-4 UUID. */
  requestId(): string {
    const c = globalThis.crypto;
    // randomUUID exists only in secure contexts; a custom-scheme page may not count as one.
    if (typeof c.randomUUID === "function") return c.randomUUID();
    const b = c.getRandomValues(new Uint8Array(16));
    b[6] = ((b[6] as number) & 0x0f) | 0x40;
    b[8] = ((b[8] as number) & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  /**
   * One shared subscription per event name: the first caller's handler is the
   * one attached; later callers get the same promise. A failed subscription is
   * forgotten so the next call tries again.
   */
  subscribe(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    const existing = this.subscriptions.get(event);
    if (existing) return existing;
    // The async wrapper turns a synchronous throw into a rejection, so the
    // catch below always runs after `pending` is stored.
    const attempt = (async () => this.transport.listen(event, handler))();
    const pending = attempt.catch((e: unknown): never => {
      if (this.subscriptions.get(event) === pending) this.subscriptions.delete(event);
      throw NativeError.from(e);
    });
    this.subscriptions.set(event, pending);
    return pending;
  }

  /**
   * Runs a command whose body arrives as chunk events tagged with `requestId`.
   * The route is registered before the command is invoked because the host may
   * send the first chunks before the command's result.
   */
  async streamed(
    event: string,
    requestId: string,
    command: string,
    args: Record<string, unknown>,
    cancelCommand: string,
  ): Promise<StreamedCall> {
    const routes = this.routesOf(event);
    await this.subscribe(event, this.routerOf(event));

    // Replacing a live route would steal the other stream's chunks.
    if (routes.has(requestId)) throw new NativeError("invalid_request", "requestId is already in use");

    const queue = new ChunkQueue();
    let open = true;
    const close = (): void => {
      if (!open) return;
      open = false;
      if (routes.get(requestId) === route) routes.delete(requestId);
    };
    const route: Route = (payload) => {
      trace(`${event} arrived`);
      const chunk = readChunk(payload);
      if (chunk.base64.length > 0) {
        let bytes: Uint8Array;
        try {
          bytes = decodeBase64(chunk.base64);
        } catch (e) {
          close();
          const detail = e instanceof Error && e.message ? e.message : "bad chunk";
          queue.finish(new NativeError("badresult", detail, { cause: e }));
          return;
        }
        queue.push(bytes);
      }
      if (chunk.done || chunk.error !== undefined) {
        close();
        queue.finish(chunk.error === undefined ? undefined : NativeError.from(chunk.error));
      }
    };
    routes.set(requestId, route);

    let cancelling: Promise<void> | null = null;
    const cancel = (): Promise<void> => {
      cancelling ??= (async () => {
        let timer: ReturnType<typeof setTimeout> | undefined;
        const timeout = new Promise<void>((resolve) => {
          timer = setTimeout(resolve, CANCEL_TIMEOUT_MS);
        });
        const sent = this.call(cancelCommand, { requestId }).then(
          () => undefined,
          () => undefined,
        );
        try {
          await Promise.race([sent, timeout]);
        } finally {
          clearTimeout(timer);
          close();
          queue.abort();
        }
      })();
      return cancelling;
    };
    queue.onReturn = () => (open ? cancel() : undefined);

    let head: unknown;
    try {
      head = await this.call(command, { ...args, requestId });
    } catch (e) {
      close();
      queue.abort();
      throw NativeError.from(e);
    }
    if (!isObject(head)) {
      await cancel();
      throw badResult(command);
    }
    return { head, response: { body: queue, cancel } };
  }

  // -- events ---------------------------------------------------------------

  /** Resolves once the shared `engine-log` subscription is in place. */
  async engineLogReady(): Promise<void> {
    await this.subscribe("engine-log", this.dispatchLog);
  }

  /** Adds a log handler; the returned function removes it (the subscription stays). */
  onEngineLog(handler: (line: EngineLogLine) => void): () => void {
    this.logHandlers.add(handler);
    // A failed subscription is retried by the next onEngineLog/engineLogReady.
    this.engineLogReady().catch(() => undefined);
    return () => {
      this.logHandlers.delete(handler);
    };
  }

  /** Own subscription per call; resolves to the shell's unsubscribe function. */
  /**
   * An address to show an image file under attachments, imports or cache;
   * `release` frees it. Without the shell's asset protocol the bytes come
   * through the file commands.
   */
  async fileUrl(path: string, mimeType: string): Promise<{ url: string; release(): void }> {
    if (this.transport.fileUrl) return this.transport.fileUrl(path, mimeType);
    const stat = await this.fsStat(path);
    if (stat === null) throw new NativeError("enoent", `not found: ${path}`);
    const bytes = await this.fsReadRange(path, 0, stat.size);
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType }));
    return { url, release: () => URL.revokeObjectURL(url) };
  }

  async onFilesDropped(handler: (paths: string[]) => void): Promise<() => void> {
    return this.listen("files-dropped", (payload) => {
      if (!isObject(payload) || !Array.isArray(payload.paths)) return;
      handler(payload.paths.filter((p): p is string => typeof p === "string"));
    });
  }

  /** Own subscription per call; resolves to the shell's unsubscribe function. */
  async onDragOver(handler: (over: boolean) => void): Promise<() => void> {
    return this.listen("drag-over", (payload) => {
      if (!isObject(payload)) return;
      handler(payload.over === true);
    });
  }

  // -- app and system ---------------------------------------------------------

  async appInfo(): Promise<AppInfo> {
    const c = "app_info";
    const o = objectOf(c, await this.call(c));
    const info: AppInfo = {
      version: stringField(c, o, "version"),
      platform: stringField(c, o, "platform"),
      arch: stringField(c, o, "arch"),
    };
    const engine = nullableString(c, o, "engine");
    if (engine !== null) info.engine = engine;
    const keyStore = nullableString(c, o, "keyStore");
    if (keyStore !== null) info.keyStore = keyStore;
    return info;
  }

  async appDirs(): Promise<AppDirs> {
    const c = "app_dirs";
    const o = objectOf(c, await this.call(c));
    return {
      root: stringField(c, o, "root"),
      models: stringField(c, o, "models"),
      state: stringField(c, o, "state"),
      attachments: stringField(c, o, "attachments"),
      imports: stringField(c, o, "imports"),
      exports: stringField(c, o, "exports"),
      cache: stringField(c, o, "cache"),
      tmp: stringField(c, o, "tmp"),
      webview: stringField(c, o, "webview"),
    };
  }

  async sysInfo(): Promise<SysInfo> {
    const c = "sys_info";
    const o = objectOf(c, await this.call(c));
    const totalMemoryBytes = numberField(c, o, "totalMemoryBytes");
    const availableMemoryBytes = numberField(c, o, "availableMemoryBytes");
    const logicalCores = numberField(c, o, "logicalCores");
    const physicalCores = numberField(c, o, "physicalCores");
    const cpuBrand = stringField(c, o, "cpuBrand");
    const features = o.cpuFeatures;
    const cpuFeatures = Array.isArray(features) ? features.filter((f): f is string => typeof f === "string") : [];
    return {
      totalMemoryBytes,
      availableMemoryBytes,
      logicalCores,
      physicalCores,
      cpuBrand,
      cpuFeatures,
      osName: stringField(c, o, "osName"),
      osVersion: stringField(c, o, "osVersion"),
      arch: stringField(c, o, "arch"),
    };
  }

  async processMemory(): Promise<ProcessMemory> {
    const c = "sys_process_memory";
    const o = objectOf(c, await this.call(c));
    return { rssBytes: numberField(c, o, "rssBytes"), peakRssBytes: numberField(c, o, "peakRssBytes") };
  }

  async freeBytes(path: string): Promise<number> {
    const c = "sys_free_bytes";
    const v = await this.call(c, { path });
    if (typeof v !== "number" || !Number.isFinite(v)) throw badResult(c);
    return v;
  }

  // -- files ------------------------------------------------------------------

  async fsExists(path: string): Promise<boolean> {
    const c = "fs_exists";
    const v = await this.call(c, { path });
    if (typeof v !== "boolean") throw badResult(c);
    return v;
  }

  async fsStat(path: string): Promise<FileStat | null> {
    const c = "fs_stat";
    const v = await this.call(c, { path });
    if (v === null) return null;
    return { size: numberField(c, objectOf(c, v), "size") };
  }

  async fsReadRange(path: string, offset: number, length: number): Promise<Uint8Array> {
    const c = "fs_read_range";
    const v = await this.callBytes(c, { path, offset, length });
    if (v instanceof Uint8Array) return v;
    if (typeof v !== "string") throw badResult(c);
    try {
      return decodeBase64(v);
    } catch {
      throw badResult(c);
    }
  }

  async fsAppend(path: string, bytes: Uint8Array): Promise<void> {
    if (this.transport.invokeBytes) {
      await this.callBytes("fs_append", { path }, "dataBase64", bytes);
    } else {
      await this.call("fs_append", { path, dataBase64: encodeBase64(bytes) });
    }
  }

  async fsTruncate(path: string, size: number): Promise<void> {
    await this.call("fs_truncate", { path, size });
  }

  async fsWriteText(path: string, text: string): Promise<void> {
    await this.call("fs_write_text", { path, text });
  }

  async fsReadText(path: string): Promise<string | null> {
    const c = "fs_read_text";
    const v = await this.call(c, { path });
    if (v !== null && typeof v !== "string") throw badResult(c);
    return v;
  }

  async fsRemove(path: string): Promise<void> {
    await this.call("fs_remove", { path });
  }

  async fsRemoveDir(path: string): Promise<void> {
    await this.call("fs_remove_dir", { path });
  }

  async fsRename(from: string, to: string): Promise<void> {
    await this.call("fs_rename", { from, to });
  }

  async fsMkdirp(path: string): Promise<void> {
    await this.call("fs_mkdirp", { path });
  }

  async fsList(path: string): Promise<string[]> {
    const c = "fs_list";
    const names = arrayOf(c, await this.call(c, { path }));
    if (!names.every((n) => typeof n === "string")) throw badResult(c);
    return names as string[];
  }

  // -- imports and exports ------------------------------------------------------

  async pickFiles(options: PickOptions): Promise<PickedFile[]> {
    const c = "pick_files";
    return pickedFiles(c, await this.call(c, { kind: options.kind, multiple: options.multiple }));
  }

  async importDropped(paths: string[]): Promise<PickedFile[]> {
    const c = "import_dropped";
    return pickedFiles(c, await this.call(c, { paths }));
  }

  async exportSave(name: string, bytes: Uint8Array): Promise<ExportResult> {
    const c = "export_save";
    const o = objectOf(c, await this.call(c, { suggestedName: name, dataBase64: encodeBase64(bytes) }));
    return { saved: o.saved === true, name: typeof o.name === "string" ? o.name : "" };
  }

  // -- secrets ----------------------------------------------------------------

  async secretGet(name: string): Promise<string | null> {
    const c = "secret_get";
    const v = await this.call(c, { name });
    if (v !== null && typeof v !== "string") throw badResult(c);
    return v;
  }

  async secretSet(name: string, value: string): Promise<void> {
    await this.call("secret_set", { name, value });
  }

  async secretDelete(name: string): Promise<void> {
    await this.call("secret_delete", { name });
  }

  // -- database ----------------------------------------------------------------

  async dbOpen(name: string, keyHex: string): Promise<void> {
    await this.call("db_open", { name, keyHex });
  }

  async dbClose(): Promise<void> {
    await this.call("db_close");
  }

  async dbExec(sql: string): Promise<void> {
    await this.call("db_exec", { sql });
  }

  async dbRun(sql: string, params: unknown[]): Promise<DbRunResult> {
    const c = "db_run";
    const o = objectOf(c, await this.call(c, { sql, params }));
    return { changes: numberField(c, o, "changes") };
  }

  async dbAll(sql: string, params: unknown[]): Promise<DbRow[]> {
    const c = "db_all";
    const rows = arrayOf(c, await this.call(c, { sql, params }));
    if (!rows.every(isObject)) throw badResult(c);
    return rows as DbRow[];
  }

  async dbGet(sql: string, params: unknown[]): Promise<DbRow | null> {
    const c = "db_get";
    const v = await this.call(c, { sql, params });
    if (v === null) return null;
    return objectOf(c, v);
  }

  async dbBegin(): Promise<void> {
    await this.call("db_begin");
  }

  async dbCommit(): Promise<void> {
    await this.call("db_commit");
  }

  async dbRollback(): Promise<void> {
    await this.call("db_rollback");
  }

  // -- engines ------------------------------------------------------------------

  async engineStart(args: EngineStartArgs): Promise<EngineStarted> {
    const c = "engine_start";
    const sent = withoutUndefined({
      role: args.role,
      modelPath: args.modelPath,
      contextTokens: args.contextTokens,
      threads: args.threads,
      projectorPath: args.projectorPath,
      batchTokens: args.batchTokens,
      flashAttention: args.flashAttention,
      extra: args.extra,
    });
    const o = objectOf(c, await this.call(c, sent));
    return {
      id: stringField(c, o, "id"),
      pid: numberField(c, o, "pid"),
      variant: stringField(c, o, "variant"),
      startedMs: numberField(c, o, "startedMs"),
    };
  }

  async engineStop(id: string): Promise<void> {
    await this.call("engine_stop", { id });
  }

  async engineStatus(): Promise<EngineRecord[]> {
    return arrayOf("engine_status", await this.call("engine_status")).map(engineRecord);
  }

  async engineFetch(args: EngineFetchArgs): Promise<EngineResponse> {
    const c = "engine_fetch";
    const requestId = args.requestId ?? this.requestId();
    const sent = withoutUndefined({ id: args.id, method: args.method, path: args.path, bodyJson: args.bodyJson });
    const { head, response } = await this.streamed("engine-chunk", requestId, c, sent, "engine_cancel");
    try {
      return {
        status: numberField(c, head, "status"),
        contentType: nullableString(c, head, "contentType"),
        body: response.body,
        cancel: response.cancel,
      };
    } catch (e) {
      await response.cancel();
      throw e;
    }
  }

  async engineCancel(requestId: string): Promise<void> {
    await this.call("engine_cancel", { requestId });
  }

  // -- network -------------------------------------------------------------------

  async netFetch(args: NetFetchArgs): Promise<NetResponse> {
    const c = "net_fetch";
    const requestId = args.requestId ?? this.requestId();
    const sent: Obj = { url: args.url };
    if (typeof args.rangeStart === "number" && args.rangeStart > 0) sent.rangeStart = args.rangeStart;
    const { head, response } = await this.streamed("net-chunk", requestId, c, sent, "net_cancel");
    try {
      return {
        status: numberField(c, head, "status"),
        contentRange: nullableString(c, head, "contentRange"),
        contentLength: nullableNumber(c, head, "contentLength"),
        body: response.body,
        cancel: response.cancel,
      };
    } catch (e) {
      await response.cancel();
      throw e;
    }
  }

  async netCancel(requestId: string): Promise<void> {
    await this.call("net_cancel", { requestId });
  }

  async netStatus(): Promise<NetStatus> {
    const c = "net_status";
    const o = objectOf(c, await this.call(c));
    return { online: booleanField(c, o, "online"), metered: booleanField(c, o, "metered") };
  }

  // -- internals -------------------------------------------------------------------

  private async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    try {
      return await this.transport.listen(event, handler);
    } catch (e) {
      throw NativeError.from(e);
    }
  }

  private routesOf(event: string): Map<string, Route> {
    let routes = this.routes.get(event);
    if (!routes) {
      routes = new Map();
      this.routes.set(event, routes);
    }
    return routes;
  }

  private routerOf(event: string): (payload: unknown) => void {
    let router = this.routers.get(event);
    if (!router) {
      const routes = this.routesOf(event);
      router = (payload) => {
        if (!isObject(payload) || typeof payload.requestId !== "string") return;
        routes.get(payload.requestId)?.(payload);
      };
      this.routers.set(event, router);
    }
    return router;
  }

  private readonly dispatchLog = (payload: unknown): void => {
    if (!isObject(payload)) return;
    const { id, line } = payload;
    if (typeof id !== "string" || typeof line !== "string") return;
    for (const handler of [...this.logHandlers]) {
      try {
        handler({ id, line });
      } catch {
        // One failing listener must not starve the others.
      }
    }
  };
}

// ---------------------------------------------------------------------------
// One bridge per page, over the transport the page selected at start-up.

let selectedTransport: Transport | null = null;
let pageBridge: NativeBridge | null = null;

export function setBridgeTransport(transport: Transport): void {
  if (transport === selectedTransport) return;
  selectedTransport = transport;
  pageBridge = null;
}

export function getBridge(): NativeBridge {
  if (!pageBridge) {
    if (!selectedTransport) throw new Error("No command bus transport has been selected for this page.");
    pageBridge = new NativeBridge(selectedTransport);
  }
  return pageBridge;
}
