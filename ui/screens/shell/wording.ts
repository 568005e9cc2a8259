// Texts written for a phone-first world read wrong on a desktop: toasts, error
// cards and reading labels pass through here before they are shown.
const SWAPS: Record<string, string> = {
  "this phone": "this computer",
  "This phone": "This computer",
  "your phone": "your computer",
  "Your phone": "Your computer",
  "the phone": "the computer",
  "a phone": "a computer",
};

const PATTERN = /\b(this phone|This phone|your phone|Your phone|the phone|a phone)\b/g;

export function forComputer(text: string): string {
  return text.replace(PATTERN, (m) => SWAPS[m] ?? m);
}
