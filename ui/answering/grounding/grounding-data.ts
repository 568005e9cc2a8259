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
/** Departure: "non" negates too, so "refundable" against "non-refundable" is a flip, not a match. */
export const PREFIX_NEGATION = "non";
/** Departure: "no longer" is one negation; the word it negates is the one after "longer". */
export const NO_LONGER = ["no", "longer"] as const;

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

/** There is no word for one here: "one" is too often not a number (see ONE_WORD). */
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
/**
 * Departure: "one" is a number inside a compound ("twenty-one"), before hundred or thousand,
 * or before a unit word ("one month"), so "one month's notice" is checked like "two months'".
 */
export const ONE_WORD = "one";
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

// -- departures: names ---------------------------------------------------------------------
// Capitalised words that are not names: titles before a name ("Mr Smit" where the files say
// "Pieter Smit"), currency codes (checked as currencies), and the defined terms of contracts
// ("the Employer", "either Party"), which answers capitalise as the drafting does.
export const NOT_NAMES = set(
  "mr mrs ms miss dr prof sir madam eur usd gbp idr employer employers employee employees party parties company client clients customer customers member members user users supplier provider buyer seller purchaser vendor licensee licensor contractor subscriber guest guests owner occupant",
);

// -- departures: word forms ----------------------------------------------------------------
/** Irregular forms read as their base word, so "withheld" meets "withhold" and "sold" meets "sell". */
export const IRREGULAR_FORMS = new Map<string, string>(
  [
    "withheld withhold",
    "held hold",
    "upheld uphold",
    "kept keep",
    "paid pay",
    "sold sell",
    "made make",
    "given give",
    "gave give",
    "taken take",
    "took take",
    "left leave",
    "sent send",
    "told tell",
    "brought bring",
    "bought buy",
    "built build",
    "chosen choose",
    "chose choose",
    "got get",
    "gotten get",
    "gone go",
    "went go",
    "known know",
    "knew know",
    "lent lend",
    "lost lose",
    "meant mean",
    "met meet",
    "said say",
    "seen see",
    "saw see",
    "shown show",
    "spent spend",
    "stood stand",
    "written write",
    "wrote write",
    "broken break",
    "broke break",
    "begun begin",
    "began begin",
    "drawn draw",
    "drew draw",
    "driven drive",
    "drove drive",
    "fallen fall",
    "fell fall",
    "forbidden forbid",
    "forbade forbid",
    "hidden hide",
    "laid lay",
    "led lead",
    "ran run",
    "risen rise",
    "rose rise",
    "spoken speak",
    "spoke speak",
    "stolen steal",
    "stole steal",
    "thrown throw",
    "threw throw",
    "understood understand",
    "worn wear",
    "wore wear",
    "withdrawn withdraw",
    "withdrew withdraw",
    "children child",
    "people person",
    "men man",
    "women woman",
  ].map((pair) => pair.split(" ") as [string, string]),
);

// -- departures: wrapped lines ---------------------------------------------------------------
// A file's line break inside a sentence (a PDF's wrapped line) joins the two lines into one
// segment; a break after a sentence or clause end, before a new item, or after a short
// heading-like line still cuts.
export const LINE_ENDS_CLAUSE = /[.!?;:]["'”’)\]]*$/;
export const NEW_ITEM_LINE = /^\s*(?:[-*•][ \t]|\d{1,2}(?:\.\d{1,2})*[.)]?[ \t]+[A-Z(]|\(?[a-z]\)[ \t]|(?:Section|Article|Clause|Part|Schedule|§)\s*\d)/;
export const WRAPPED_LINE_START = /^\s*[\p{Ll}\d(]/u;
/** A line without an end of sentence, of at least this many words, runs on into the next. */
export const WRAPPED_LINE_MIN_WORDS = 6;

// -- departures: numbers ------------------------------------------------------------------
// A number that labels a place (section 3, page 2 of 5, the passage's own label) or that a
// month name stands for (March is 3) is no quantity: it vouches only for an answer's own
// references and numeric dates, never for "three months". Numbers of the question do the same.
export const REFERENCE_BEFORE =
  /(?:\b(?:sections?|clauses?|articles?|parts?|pages?|paragraphs?|paras?|schedules?|annex(?:es)?|appendix|appendices|chapters?|items?|pp?\.?|nos?\.)|§)\s*$|\b(?:pages?|pp?\.)\s*\d+\s*(?:of|\/)\s*$/i;
/** A percentage is vouched for only by a percentage: "6%" is not "six months". */
export const PERCENT_AFTER = /^\s?(?:%|percent\b|per\s?cent\b)/i;
/** Digits in 1/4/2025 or 2025-04-01: date parts, which a month name may vouch for. */
export const DATE_PART_BEFORE = /\d[/-]$/;
export const DATE_PART_AFTER = /^[/-]\d/;
/** The number of a list or heading line ("3. Term"), which markdown stripping removes. */
export const LIST_NUMBER_LINE = /^[ \t]*(\d{1,2})[.)][ \t]+/gm;

// -- departures: negation scope ------------------------------------------------------------
// A negation marks pairs of its own clause only; a clause ends at punctuation or at a word
// that opens another one ("not paid unless agreed in writing"). Within it, a pair with the
// negation between its words is negated too ("Towels are not included"), and a pair wholly
// before the negation is left out ("Health data is not used" is no flip of "We do not use
// health data"). Pairs are compared by base form ("withheld", "withhold").
export const CLAUSE_BREAK =
  /[;:()[\]]|,(?!\d)|[.!?…](?=\s|$)|\s[–—-]\s|\b(?:unless|except|but|although|though|whereas|while|which|who|whom|whose|where|if|when|because)\b/i;

// -- departures: not-found statements -------------------------------------------------------
// A statement that the files do not mention something passes only when no segment of the
// files says all of it: "Smoking is not mentioned" against "The Tenant shall not smoke" does not.
/** Punctuation that bounds the claim of a not-found statement ("Smoking is not mentioned, so …"). */
export const NOT_FOUND_CLAUSE_BREAK = /[,;:()]|[.!?…](?=\s|$)|\s[–—-]\s/;
/**
 * A not-found statement about the files (it finds, mentions or states, or names the files),
 * as against one about the world ("Towels are not included", "It does not cover misuse").
 */
export const NOT_FOUND_ABOUT_FILES =
  /\b(?:not found|find|mention(?:s|ed)?|says?|said|stat(?:e|es|ed)|specif(?:y|ies|ied)|information|details?|lease|contract|agreement|documents?|files?|texts?|passages?|policy|manual|terms|excerpts?)\b/i;
/**
 * Departure: "The lease says nothing about smoking" is a not-found statement too, checked
 * like the others; read as a claim, it was kept or dropped by the accident of a word form.
 */
export const SAYS_NOTHING = /\b(?:says?|said|mentions?|mentioned|states?|stated) nothing (?:about|on|of|regarding|concerning)\b/i;
/** Words of a not-found statement that name the files or the asking, not what was looked for. */
export const NOT_FOUND_GENERIC = set(
  "lease contract agreement document documents file files text texts passage passages policy manual terms excerpt excerpts information info detail details mention mentions mentioned answer answers question questions anything something specific specifically explicit explicitly exact exactly rule rules provision provisions clause clauses section sections regarding concerning related relating anywhere whether",
);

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
