// Small pieces the Office readers share: XML entities and spreadsheet date serials.

const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

/** The five XML entities and numeric character references; any other name stays as written. */
export function decodeXmlEntities(text: string): string {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (whole, name: string) => {
    if (name.startsWith("#")) {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : whole;
    }
    return NAMED[name] ?? whole;
  });
}

const pad = (n: number) => String(n).padStart(2, "0");
const DAY_MS = 86_400_000;

/**
 * A date serial as text: "HH:MM" below 1, else the date and, unless at midnight, the
 * time. Minutes are rounded, but a time never crosses midnight by rounding: 23:59:59
 * (a deadline, a closing time) is 23:59 of its own day, not the next day's 00:00.
 * Only a value within half a second of midnight is that midnight: the float noise
 * of a calculated date that is really the next day.
 */
export function serialText(value: number, date1904: boolean): string {
  let days = Math.floor(value);
  const fraction = value - days;
  let minutes = Math.round(fraction * 1440);
  if (minutes === 1440) {
    if (Math.round(fraction * 86400) < 86400) minutes = 1439;
    else {
      days += 1;
      minutes = 0;
    }
  }
  const time = `${pad(Math.floor(minutes / 60) % 24)}:${pad(minutes % 60)}`;
  if (value >= 0 && value < 1) return time;
  // 1900 system: serial 60 is the 29 February 1900 that never was, so earlier serials count from a day later.
  const base = date1904 ? Date.UTC(1904, 0, 1) : days < 60 ? Date.UTC(1899, 11, 31) : Date.UTC(1899, 11, 30);
  const d = new Date(base + days * DAY_MS);
  const date = `${String(d.getUTCFullYear()).padStart(4, "0")}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  return minutes === 0 ? date : `${date} ${time}`;
}

/** Elapsed time as hours and minutes, the hours not wrapped at a day: 1.5 is "36:00". */
export function durationText(value: number): string {
  const minutes = Math.round(Math.abs(value) * 1440);
  return `${value < 0 && minutes > 0 ? "-" : ""}${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
}
