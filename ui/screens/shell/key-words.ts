// What the start-up screens say about the database key. Where the key lives is a
// fact of the platform, like the folder names: Windows has its credential store
// and %LOCALAPPDATA%, Linux a Secret Service keyring and a real folder path.
import type { KeyPlace } from "./app-services";

export const KEY_LOST_TITLE = "Your data cannot be opened";
export const KEY_LOST_TEXT =
  "The key that protects your chats on this computer is no longer available in the Windows credential store, so the encrypted data cannot be read. Delete the Velmora data folder in %LOCALAPPDATA% to start fresh.";

export const NO_KEY_STORE_TITLE = "No keyring is running";

export function keyLostText(place: KeyPlace): string {
  if (place.platform === "windows") return KEY_LOST_TEXT;
  return `The key that protects your chats on this computer is no longer available in the system keyring, so the encrypted data cannot be read. Delete the Velmora data folder (${place.dataFolder}) to start fresh.`;
}

/** The screen of a machine where no credential store answers: what it means and what to do. */
export function noKeyStoreText(place: KeyPlace): string[] {
  if (place.platform === "windows") {
    return [
      "Velmora keeps the key that encrypts your chats in the Windows credential store, and it did not answer, so your chats cannot be opened yet.",
      "Sign out of Windows and in again, then check again.",
    ];
  }
  return [
    "Velmora keeps the key that encrypts your chats in the system keyring (a Secret Service such as GNOME Keyring), and no keyring is running on this computer, so your chats cannot be opened yet. Nothing has been changed.",
    "Start Velmora with scripts/run.sh, which starts a keyring of its own for it, locked with a passphrase you choose; or sign in to a desktop session that runs a keyring. Then check again.",
  ];
}

/** Where the key is kept, as a sentence for the privacy statements. */
export function keyStoreSentence(platform: string, keyStore: string): string {
  const where = keyStore !== "" ? keyStore : platform === "windows" ? "the Windows credential store" : "the system keyring";
  return `The key that encrypts your chats is kept in ${where}, never in a file beside them.`;
}
