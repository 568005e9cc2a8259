// The services the screens use: the data services plus the chat pipeline.
import type { Services } from "../../data";
import type { ChatService } from "../../answering/chat-types";
import { createChatService } from "../../answering/chat-service";
import { managerRuntime, processMemoryProbe, realChatClock } from "../../answering/runtime";

export type AppServices = Services & { chat: ChatService };

/** The pipeline the data services carry, or one built over their engine manager and stores. */
export function withChat(services: Services): AppServices {
  const carried = (services as Services & { chat?: ChatService }).chat;
  if (carried) return services as AppServices;
  const chat = createChatService({
    runtime: managerRuntime(services.engine),
    store: services.stores.conversations,
    metrics: services.stores.metrics,
    clock: realChatClock,
    memory: processMemoryProbe(services.native),
  });
  return Object.assign(services, { chat });
}
