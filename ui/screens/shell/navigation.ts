// Page and overlay state of the main window, the Escape order and the shortcuts.
export type Page = "chat" | "models" | "files";

export interface SourceOverlay {
  messageId: string;
  index: number;
  pick: number;
}

export interface Overlays {
  palette: boolean;
  settings: string | null;
  modelPopover: boolean;
  attachMenu: boolean;
  source: SourceOverlay | null;
  menus: boolean;
}

export interface NavState {
  page: Page;
  overlays: Overlays;
}

export const CLOSED: Overlays = {
  palette: false,
  settings: null,
  modelPopover: false,
  attachMenu: false,
  source: null,
  menus: false,
};

export type OverlayKey = keyof Overlays;

const ESCAPE_ORDER: readonly OverlayKey[] = ["palette", "settings", "modelPopover", "attachMenu", "menus", "source"];

export function topOverlay(o: Overlays): OverlayKey | null {
  for (const key of ESCAPE_ORDER) {
    const v = o[key];
    if (v !== false && v !== null) return key;
  }
  return null;
}

export type NavAction =
  | { type: "go"; page: Page }
  | { type: "open"; overlay: "palette" | "modelPopover" | "attachMenu" | "menus" }
  | { type: "openSettings"; tab: string }
  | { type: "openSource"; source: SourceOverlay }
  | { type: "close"; overlay: OverlayKey }
  | { type: "toggle"; overlay: "modelPopover" | "attachMenu" }
  | { type: "escape" };

export function navReducer(state: NavState, action: NavAction): NavState {
  switch (action.type) {
    case "go":
      return { page: action.page, overlays: CLOSED };
    case "open":
      return { ...state, overlays: { ...state.overlays, [action.overlay]: true } };
    case "openSettings":
      return { ...state, overlays: { ...state.overlays, settings: action.tab } };
    case "openSource":
      return { ...state, overlays: { ...state.overlays, source: action.source } };
    case "toggle":
      return { ...state, overlays: { ...state.overlays, [action.overlay]: !state.overlays[action.overlay] } };
    case "close":
      return { ...state, overlays: { ...state.overlays, [action.overlay]: CLOSED[action.overlay] } };
    case "escape": {
      const top = topOverlay(state.overlays);
      return top === null ? state : navReducer(state, { type: "close", overlay: top });
    }
  }
}

export type Shortcut = "escape" | "new_chat" | "search" | "settings";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The shortcut a key press stands for, or null. */
export function shortcutOf(e: KeyLike): Shortcut | null {
  if (e.key === "Escape") return "escape";
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  const k = e.key.toLowerCase();
  if (k === "n") return "new_chat";
  if (k === "k") return "search";
  if (k === ",") return "settings";
  return null;
}

export const SHORTCUT_KEYS = { newChat: "Ctrl+N", search: "Ctrl+K", settings: "Ctrl+," } as const;

export const SHORTCUTS_TEXT =
  `${SHORTCUT_KEYS.newChat} new chat. ${SHORTCUT_KEYS.search} search. ${SHORTCUT_KEYS.settings} settings. ` +
  "Enter sends, Shift+Enter adds a line. Esc closes panels.";
