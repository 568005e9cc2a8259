// The page's hashing worker: SHA-256 states by id, answered in the order asked.
import { HASH_WORKER_READY, hashService, type HashRequest, type HashReply } from "./hash-workers";

const scope = globalThis as unknown as {
  onmessage: ((event: { data: HashRequest }) => void) | null;
  postMessage(reply: HashReply | typeof HASH_WORKER_READY): void;
};
const serve = hashService();
scope.onmessage = (event) => {
  const reply = serve(event.data);
  if (reply) scope.postMessage(reply);
};
scope.postMessage(HASH_WORKER_READY);
