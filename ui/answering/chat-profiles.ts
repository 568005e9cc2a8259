// What the chat pipeline needs of a model beyond what the engine manager
// knows: how much of the context the answer keeps, sampling and thinking.
import type { ModelId } from "../data/conversation-types";
import { PROFILES, type ModelProfile, type Sampling } from "../inference";

export interface ChatProfile extends ModelProfile {
  answerReserveTokens: number;
  sampling: Sampling;
  thinking: { userToggle: boolean; toggleBudgetTokens: number };
}

const SAMPLING: Sampling = { temperature: 0.7, topP: 0.8, topK: 20, minP: 0, presencePenalty: 1.5, repetitionPenalty: 1 };

/** Deterministic sampling for answers that must stay close to the user's files. */
export const GROUNDED_SAMPLING: Sampling = {
  temperature: 0,
  topP: 1,
  topK: 1,
  minP: 0,
  presencePenalty: 0,
  repetitionPenalty: 1,
  seed: 1,
};

export const CHAT_PROFILES: Readonly<Record<ModelId, ChatProfile>> = {
  core: {
    ...PROFILES.core,
    answerReserveTokens: 1024,
    sampling: SAMPLING,
    thinking: { userToggle: false, toggleBudgetTokens: 0 },
  },
  pro: {
    ...PROFILES.pro,
    answerReserveTokens: 1024,
    sampling: SAMPLING,
    thinking: { userToggle: true, toggleBudgetTokens: 1024 },
  },
};

/** The configured profile of a model id; unknown ids fall back to the core model. */
export function chatProfileOf(profiles: Partial<Record<string, ChatProfile>>, id: string): ChatProfile {
  return profiles[id] ?? (id === "pro" ? CHAT_PROFILES.pro : CHAT_PROFILES.core);
}
