// Word lists and patterns of the check of answers against the user's files.
// Kept together and verbatim so they can be read against the rules line by line.

const set = (words: string) => new Set(words.trim().split(/\s+/));

export const NOT_FOUND_TEXT = "Not found in your files.";
export const LEFT_OUT_NOTE = "Some details were left out because they are not in your files.";

export const UNIT_WORDS = set(
  "day days week weeks month months year years hour hours minute minutes euro euros dollar dollars percent kg kilograms kilometres kilometers metres meters pet pets times copies pages payments installments instalments",
);

export const NAME_STOP_WORDS = set(
  "i a an the in on at of to for and or but if it its he she we you they this that these those section sections article articles clause clauses annex appendix schedule page part chapter yes no not note please english am pm euro euros tenant landlord lessor lessee agreement contract lease rent deposit unit building",
);

export const FUNCTION_WORDS = set(
  "the and for are was were with that this from have has had will would shall should can could may must its their there then than they them you your our his her she him who whom what when where which while also any all each every other such only both been being does did done into onto upon over under about after before between within without by of to in on at as is it be or an if so do not no nor more most less least some many much very just still even per via again either neither whether because according based stated states says said mentioned provided given following above below here those these",
);

export const NEGATIONS = set(
  "no not never without none nothing neither nor cannot isn doesn don won aren wasn weren hasn haven hadn couldn shouldn wouldn t lacks lack",
);

/** A "." after one of these does not end a sentence. */
export const ABBREVIATIONS = set("p pp e.g i.e no nos vs mr mrs ms dr st sec art cl approx fig inc ltd co cf al");

export const MONTHS = [
  "january",
  "february",
  "march",
  "april",
  "may",
  "june",
  "july",
  "august",
  "september",
  "october",
  "november",
  "december",
] as const;

/** Short month names with their month number. */
export const SHORT_MONTHS = new Map<string, number>([
  ["jan", 1],
  ["feb", 2],
  ["mar", 3],
  ["apr", 4],
  ["jun", 6],
  ["jul", 7],
  ["aug", 8],
  ["sep", 9],
  ["sept", 9],
  ["oct", 10],
  ["nov", 11],
  ["dec", 12],
]);

export const WEEKDAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"] as const;

/** There is no word for one: "one" is too often not a number. */
export const NUMBER_WORDS = new Map<string, number>([
  ["zero", 0],
  ["two", 2],
  ["three", 3],
  ["four", 4],
  ["five", 5],
  ["six", 6],
  ["seven", 7],
  ["eight", 8],
  ["nine", 9],
  ["ten", 10],
  ["eleven", 11],
  ["twelve", 12],
  ["thirteen", 13],
  ["fourteen", 14],
  ["fifteen", 15],
  ["sixteen", 16],
  ["seventeen", 17],
  ["eighteen", 18],
  ["nineteen", 19],
  ["twenty", 20],
  ["thirty", 30],
  ["forty", 40],
  ["fifty", 50],
  ["sixty", 60],
  ["seventy", 70],
  ["eighty", 80],
  ["ninety", 90],
]);
export const HUNDRED = "hundred";
export const THOUSAND = "thousand";

export const ORDINAL_WORDS = new Map<string, number>([
  ["third", 3],
  ["fourth", 4],
  ["fifth", 5],
  ["sixth", 6],
  ["seventh", 7],
  ["eighth", 8],
  ["ninth", 9],
  ["tenth", 10],
  ["eleventh", 11],
  ["twelfth", 12],
  ["fifteenth", 15],
  ["twentieth", 20],
  ["thirtieth", 30],
]);

// -- text ---------------------------------------------------------------------------------

export const MARKDOWN_EMPHASIS = /\*\*|__|`/g;
/** A heading mark, bullet or list number at the start of a line. */
export const MARKDOWN_LINE_START = /^(?:#{1,6}[^\S\n]+|[-*•][^\S\n]+|\d{1,2}[.)][^\S\n]+)/gm;
export const NOT_LETTER_OR_DIGIT = /[^\p{L}\p{N}]+/gu;
export const APOSTROPHES = /[’‘`´]/g;

/** Folded in this order to "work remotely". */
export const REMOTE_WORK_FOLDS = [
  /\b(?:work|works|worked|working)\s+(?:from|at)\s+home\b/g,
  /\bremote\s+(?:work|working)\b/g,
  /\b(?:work|works|worked|working)\s+remote\b/g,
  /\btele-?(?:work|commut)\w*/g,
];

// -- keys ---------------------------------------------------------------------------------

export const CODE = /\b(?=[A-Za-z0-9-]*\d)(?=[A-Za-z0-9-]*[A-Za-z])[A-Za-z0-9]+(?:-[A-Za-z0-9]+)*\b/g;
/** A number with an ordinal or unit ending is not a code. */
export const NUMBER_WITH_ENDING = /^\d+(?:st|nd|rd|th|am|pm|kg|km|mm|cm|gb|mb|min|sec|hrs?|k|m)$/i;
export const CURRENCY = /[€$£]|\b(?:euros?|eur|dollars?|usd|pounds?|gbp|rupiah|idr)\b/gi;
export const CLOCK_TIME = /\b(\d{1,2}):(\d{2})(?:\s?([ap])\.?m\b\.?)?/gi;
export const HOUR_TIME = /\b(\d{1,2})\s?([ap])\.?m\b\.?/gi;
/** Files only: 14.30 as a time, also when a full stop ends the sentence right after it ("from 14.30."). */
export const DOTTED_TIME = /(?<![\d.])([01]?\d|2[0-3])\.([0-5]\d)(?!\d|\.\d)/g;
export const NUMBER = /(?<![\p{L}\d])(\d+(?:[.,]\d+)*)(?:st|nd|rd|th)?/gu;
export const KEY_WORD = /[A-Za-z]+(?:-[A-Za-z]+)?|\d+/g;

// -- sentences ----------------------------------------------------------------------------

export const NAME_CANDIDATE = /\b[A-Z][a-z]{1,}(?:'s)?\b|\b[A-Z]{2,}\b/g;
export const LEADING_QUOTES = /^[\s"“([{]+/;
export const LEADING_YES_NO = /^[\s"'“”‘’«(\[{*_-]*(?:no|yes)\s*[.,;:!?–—-]+/i;
export const SEGMENT_SPLIT = /\n+|(?<=[.!?;])\s+/;
export const TERM_LINE = /^[\s\-*•\d.)]*([A-Z][a-z]{1,})\s*[:–—-]/;

export const QUOTE_OPENERS = new Set(['"', "“", "«"]);
export const QUOTE_CLOSERS = new Set(['"', "”", "»"]);
export const QUOTE_ELLIPSIS = /\.\.\.|…/;

/** Phrases that talk about "the provided text", removed in this order. */
export const SCRUB_PATTERNS = [
  /\b(?:based on|according to|from|in|using|per)\s+(?:the |these |this |those )?(?:provided|given|above|following|supplied|attached)\s+(?:text|files?|documents?|passages?|information|context|excerpts?|content|material)\b(?:\s+(?:provided|given))?\s*[,:;]?\s*/gi,
  /\b(?:the |these |this )?(?:provided|given|supplied)\s+(?:text|files?|documents?|passages?|information|context|excerpts?|content|material)\s+(?:states?|says?|mentions?|indicates?|notes?|specifies|shows?|describes?|contains?)(?:\s+that)?\s*[,:]?\s*/gi,
  /\b(?:based on|according to|from)\s+(?:the |these )?(?:passages?|excerpts?)\b(?:\s*\[?\d+\]?)?\s*[,:;]?\s*/gi,
  /\b(?:based on|according to)\s+(?:the |these |this )(?:provided|given|supplied|attached)\s+[^,.:;()\n]{0,40}?\s*[,:;]\s*/gi,
  /\s*\(?\b(?:passages?|excerpts?)\s*\[?\d+\]?\)?/gi,
  /\s*\[\d+\]/gi,
];
/** Removed unless the files have that part. */
export const PART_REFERENCE = /\s*\(?\bparts?\s+(\d+)\)?/gi;

export const NOT_FOUND_STATEMENT =
  /\b(?:not found|could ?n['o]t find|can ?n['o]t find|did not find|no (?:mention|information|details?)|(?:is|are|was|were) not (?:mentioned|stated|specified|included|covered|given|found)|(?:do|does)(?: not|n['’]t) (?:mention|say|state|specify|contain|include|cover|give))\b/i;

export const FOLLOW_ON =
  /^\s*(?:it|its|this|that|these|those|they|their|he|she|his|her|also|additionally|furthermore|moreover|however|but|and|so|then|therefore)\b/i;

/** Characters that may close a sentence after its terminator. */
export const SENTENCE_CLOSERS = new Set(['"', "'", ")", "]", "}", "”", "’", "*", "_"]);
export const SENTENCE_TERMINATORS = new Set([".", "!", "?", "…"]);
