import { MessageChannel, type MessagePort } from "node:worker_threads";
import { HASH_WORKER_READY, HashWorkers, hashService, type HashPort, type HashWorkersOptions } from "../hash-workers";

/**
 * Hashing workers over real message channels (structured cloning, transfers, one
 * message at a time), each answered by the worker's own service. `close` ends them.
 */
export function channelWorkers(count: number, options: HashWorkersOptions = {}): { workers: HashWorkers; close(): void } {
  const ports: MessagePort[] = [];
  const near: HashPort[] = [];
  for (let i = 0; i < count; i++) {
    const { port1, port2 } = new MessageChannel();
    const serve = hashService();
    port2.on("message", (request) => {
      const reply = serve(request);
      if (reply) port2.postMessage(reply);
    });
    port2.postMessage(HASH_WORKER_READY);
    ports.push(port1, port2);
    near.push(port1 as unknown as HashPort);
  }
  return { workers: new HashWorkers(near, options), close: () => ports.forEach((p) => p.close()) };
}
