// Word lists and patterns of clause answers (summaries and reviews of contracts),
// kept verbatim so they can be read against the rules line by line.

export interface RiskMarker {
  id: string;
  label: string;
  pattern: RegExp;
}

/** In the order flags are listed. */
export const RISK_MARKERS: readonly RiskMarker[] = [
  {
    id: "no-limit",
    label: "No upper limit",
    pattern: /\b(?:without (?:any )?(?:upper )?(?:limit|cap|maximum|ceiling)|no (?:upper )?(?:limit|cap|maximum|ceiling)|unlimited|uncapped)\b/i,
  },
  {
    id: "late-fee",
    label: "Late fee",
    pattern: /\blate (?:payment |payments )?(?:fee|fees|charge|charges|penalty|penalties|interest)\b|\binterest on (?:late|overdue)\b/i,
  },
  { id: "penalty", label: "Penalty", pattern: /\b(?:penalt(?:y|ies)|liquidated damages|forfeit(?:s|ed|ure)?|fines?)\b/i },
  { id: "termination", label: "Termination", pattern: /\b(?:terminat(?:e|es|ed|ion)|cancel(?:s|led|ed|lation|lations)?)\b/i },
  { id: "non-refundable", label: "Non-refundable", pattern: /\bnon-?refundable\b|\bnot refundable\b|\bno refunds?\b/i },
  {
    id: "auto-renewal",
    label: "Automatic renewal",
    pattern: /\bautomatic(?:ally)? renew\w*|\bauto-?renew\w*|\brenews? automatically\b|\brenewed automatically\b/i,
  },
  { id: "waiver", label: "Waiver of rights", pattern: /\bwaiv(?:e|es|ed|er|ers)\b/i },
  { id: "indemnity", label: "Indemnity", pattern: /\bindemnif\w*|\bhold harmless\b/i },
  {
    id: "sole-responsibility",
    label: "Sole discretion or risk",
    pattern: /\bsole (?:discretion|responsibility|risk)\b|\bat (?:its|his|her|their|your|the \w+'s) own (?:risk|expense|cost)\b/i,
  },
  { id: "joint-liability", label: "Joint liability", pattern: /\bjoint(?:ly)? and several(?:ly)?\b/i },
  { id: "arbitration", label: "Arbitration or fixed court", pattern: /\bbinding arbitration\b|\barbitration\b|\bexclusive jurisdiction\b/i },
  {
    id: "late-interest",
    label: "Late interest",
    pattern:
      /\b(?:late|overdue|unpaid)\b[^.]{0,60}\binterest\b|\binterest\b[^.]{0,40}\b(?:late|overdue|unpaid)\b|\binterest (?:of|at) \d+(?:[.,]\d+)?\s?(?:%|percent|per ?cent)/i,
  },
  {
    id: "price-increase",
    label: "Price increase",
    pattern:
      /\b(?:fees?|prices?|rates?|charges?|rent|costs?)\s+(?:will\s+|shall\s+|may\s+)?(?:increase|rise|go up|escalate)\b|\b(?:increases?|increased|raises?|raised)\b[^.]{0,60}\b\d+(?:[.,]\d+)?\s?(?:%|percent|per ?cent)|\b(?:may|can|will|shall)\s+(?:raise|increase)\s+(?:the\s+)?(?:\w+\s+)?(?:fees?|prices?|rates?|charges?|rent)\b/i,
  },
  {
    id: "extra-cost",
    label: "Extra cost",
    pattern:
      /\b(?:annual|yearly|maintenance|administration|admin|joining|enrol(?:l)?ment|registration|activation|set-?up|processing|handling|cleaning|reactivation|replacement|cancellation|exit)\s+(?:fee|fees|charge|charges)\b|\bsurcharges?\b|\b(?:additional|extra)\s+(?:fee|fees|charge|charges|costs?)\b/i,
  },
  {
    id: "liability-limit",
    label: "Limit on liability",
    pattern:
      /\bliabilit\w*\b[^.]{0,60}\b(?:limited|capped|excluded|shall not exceed|does not exceed)\b|\b(?:limits?|caps?|excludes?|limitation of) (?:the |its |their |our |your )?(?:total |aggregate )?liabilit\w*|\bnot (?:be )?liable\b|\bno liability\b|\bin no event\b[^.]{0,60}\bliable\b/i,
  },
  {
    id: "restriction-after",
    label: "Restriction after leaving",
    pattern:
      /\bnon-?compet\w*|\b(?:shall|may|must|will) not (?:directly |indirectly )?(?:work|contact|solicit|compete|approach|hire|poach|engage|employ)\b|\bagrees? not to (?:work|contact|solicit|compete|approach|hire|poach)\b|\bdirect competitors?\b/i,
  },
  { id: "repayment", label: "Repayment of costs", pattern: /\brepay(?:s|ment|ments)?\b|\breimburs\w*|\bpay(?:s)? back\b/i },
  {
    id: "deposit-kept",
    label: "Deposit may be kept",
    pattern: /\b(?:retain|keep|withhold)s? (?:all or part of |part of |all of )?the (?:security )?deposit\b/i,
  },
];

// -- intents ------------------------------------------------------------------------------

export const RISK_WORDS =
  /\b(?:risks?|risky|dangers?|dangerous|downsides?|catch|pitfalls?|traps?|watch out|worr(?:y|ied|ies)|concerns?|problems?|hidden|red flags?)\b/i;
export const OBLIGATION_WORDS =
  /\b(?:obligat\w*|oblige\w*|liab\w*|responsib\w*|who pays|who has to|who must|who is paying|must i|do i have to|am i required|required to|have to|duty|duties|penalt\w+|fines?|terminat\w*|cancel\w*|renew\w*|refund\w*|notice|deadline|breach|late fees?|upper limit|cap\b)\b/i;
export const PERMISSION =
  /^\W*(?:can|could|may|might)\s+\w+|\b(?:am|are) (?:i|we) (?:allowed|permitted|able|free)\b|\b(?:is|are) it (?:allowed|permitted|possible)\b|\b(?:allowed|permitted) to\b/i;
export const LEAVING =
  /\b(?:if|when|before|after|once|should|can|do|did|will|would)\s+(?:i|we|you)\s+(?:leave|quit|resign|exit)\b|\b(?:leav(?:e|ing)|quit(?:ting)?|exit(?:ing)?|resign(?:ing)?|end(?:ing)?)\s+(?:this|the|my|a|our|your)?\s*(?:job|contract|employment|position|role|company|employer|agreement|lease)\b/i;
export const LEAVING_TOPIC_WORDS = ["leave", "job", "work", "employment", "employee", "employer", "company", "position", "role", "quit", "exit", "end", "contract", "agreement", "lease"];

export const SUMMARY_MAX_CHARS = 200;
export const SUMMARY_FILLER =
  /\b(?:please|pls|kindly|just|quickly|briefly|in (?:a )?few (?:sentences|words|lines)|in (?:a )?(?:short|nutshell|one paragraph)|in short|for me|can you|could you|would you|will you|can u|hey|hi|hello|ok|okay|thanks|thank you|(?:i (?:need|want)|i(?:'d| would) like)(?: to (?:know|see|get|have))?)\b/g;

const DOCUMENT_WORD = "(?:document|doc|file|contract|agreement|lease|pdf|docx|paper|report|text|notes|letter|article)s?";
const REFERENCE = `(?:(?:this|the|that|my|our|attached|uploaded) ${DOCUMENT_WORD}|${DOCUMENT_WORD}|this|that|it)`;
const TAIL = `(?: (?:of|in|from|for|on|about) ${REFERENCE})?`;
const SUMMARY_PHRASE =
  "(?:(?:the|a|an|its|some) )?" +
  "(?:(?:short|quick|brief|simple|full|whole|general|high-level|executive|bullet[- ]?point\\w*) )*" +
  "(?:(?:key|main|important|major|top|core) (?:points?|takeaways?|ideas?|facts?|terms|things)|takeaways?|highlights?|summary|overview|gist|synopsis|tldr|recap)";

/** The six whole-question forms of asking for a summary, over the cleaned question. */
export const SUMMARY_FORMS: readonly RegExp[] = [
  `(?:(?:what|what's|what're|whats|which)(?: (?:is|are|were))? )?${SUMMARY_PHRASE}${TAIL}`,
  `(?:give|show|tell|send|get|write|make|provide|list|share|extract|summarize|summarise|do)(?: (?:me|us))? ${SUMMARY_PHRASE}${TAIL}`,
  `(?:summarize|summarise|sum up|recap|outline)(?: ${REFERENCE})?`,
  `(?:what|what's|whats)(?: (?:is|are))? ${REFERENCE}(?: all)? about`,
  `(?:tell me|explain|describe)(?: what)? ${REFERENCE}(?: is)?(?: all)? about`,
  `(?:tell me about|describe|explain|what(?:'s|s)?(?: is)? (?:in|inside)|what does) ${REFERENCE}(?: (?:say|cover|contain))?`,
].map((form) => new RegExp(`^${form}$`));

// -- clauses ------------------------------------------------------------------------------

/** "4. 2 Rent" is clause 4.2. */
export const SPLIT_SECTION_NUMBER = /(?<!\d)(\d{1,2})\.[ \t](\d{1,2})(?=\s+[A-Z])/g;
export const HEADING_MARKER = /^[ \t]*(\d{1,2})\.[ \t]+([A-Z][^\n.]{1,45}?)[ \t]*$/gm;
/** Departure: three levels too ("6.1.2 The tenant…"), which would otherwise run into the clause before. */
export const SUB_MARKER = /(?:^|\n|(?<=[.!?]\s))(\d{1,2}\.\d{1,2}(?:\.\d{1,2})?)[ \t]+(?=[A-Z])/g;
export const TITLED_MARKER =
  /(?:^|\n|(?<=[.!?]["')]?\s))(?:(?:Section|Article|Clause|§)\s*)?(\d{1,2}(?:\.\d{1,2}){0,2})[.)]?\s*(?:\(([^)\n]{2,40})\)|([A-Z][A-Za-z&'’/ -]{1,35}?))[.:][ \t]+(?=\S)/g;
export const ARTICLE_MARKER =
  /(?:^|\n|(?<=[.!?]["')]?\s))(?:Article|Section|Clause|§)\s*(\d{1,2})\s*[-–—:]\s*([A-Z][A-Za-z&'’/, -]{1,45}?)\.[ \t\n]+(?=\S)/g;
export const LETTERED_MARKER = /(?:^|\n|(?<=[.!?]["')]?\s))Clause\s*(\d{1,2})\(([a-z])\)\s*[:.][ \t\n]+(?=\S)/g;

/**
 * Departure: a "title" with one of these words is a sentence ("3.4 All fees are
 * non-refundable."), which then stays the clause's text and keeps its risk markers.
 */
export const TITLE_SENTENCE_WORDS = new Set(
  "is are was were be been being shall will may must can cannot should would could does do did has have had not no never".split(" "),
);
/** Departure: a page's own number line ("Page 2 of 5", "2/5", "- 2 -") is no part of any clause. */
export const PAGE_NUMBER_LINE = /^[ \t]*(?:page[ \t]*\d{1,4}(?:[ \t]*(?:of|\/)[ \t]*\d{1,4})?|\d{1,4}[ \t]*(?:of|\/)[ \t]*\d{1,4}|[-–—][ \t]*\d{1,4}[ \t]*[-–—])[ \t]*$\n?/gim;

export const BULLET_LINE = /^[ \t]*[-*\u2022][ \t]+/;
export const LABEL_LINE = /^([A-Z][A-Za-z' -]{1,24}):\s+\S/;
/** A line ending like this is complete and is not joined with the next. */
export const LINE_END = /[.!?:;]["'”’)\]]*$/;
export const CLAUSE_SENTENCE_ABBREVIATIONS = new Set("mr mrs ms dr prof st jr sr vs ltd inc co corp llc plc approx".split(" "));

// -- review -------------------------------------------------------------------------------

export const REVIEW_STEM_ENDINGS = ["ments", "ment", "ing", "ed", "es", "s"];
export const REVIEW_STOP_WORDS = new Set(
  "the and for are was were with that this from have has had will would shall should can could may must what who whom how when where why which any there about tell show give does did you your our their its not but into than then them they him her she his also such only very much many some need want know contract agreement lease document file files text paper terms clause clauses section sections these those here".split(
    " ",
  ),
);
export const TIME_PREPOSITIONS = ["after", "before", "during", "within", "until"] as const;
export type TimePreposition = (typeof TIME_PREPOSITIONS)[number];
/** A clause that starts with one of these may not also speak of the others. */
export const TIME_CONFLICTS: Record<TimePreposition, readonly string[]> = {
  after: ["during", "within", "before"],
  during: ["after", "before"],
  before: ["after", "during"],
  within: ["after"],
  until: [],
};
export const CROSS_REFERENCE = /\b(?:sections?|clauses?|articles?|paragraphs?|para\.?|\u00a7)\s*(\d+(?:\.\d+)?(?:\([a-z]\))?)/gi;

export const LONGEST_QUOTE = 460;
export const RISK_GROUP_LIMIT = 12;
export const REVIEW_GROUP_LIMIT = 3;
export const CROSS_REFERENCE_LIMIT = 6;

// -- key points ---------------------------------------------------------------------------

export const MAX_KEY_POINTS = 12;
export const KEY_POINT_MIN_WORDS = 3;
export const RUN_OVERLAP_MIN = 12;
export const TABLE_FILE = /\.(?:csv|xlsx|xls|json)$/i;
export const PAGE_OR_PART_LABEL = /^(?:p\.\s*\d+|part\s+\d+)$/i;
export const KEY_POINT_ABBREVIATION_END = /\b(?:Mr|Mrs|Ms|Dr|Prof|St|Jr|Sr|vs|Ltd|Inc|Co|Corp|LLC|PLC|e\.g|i\.e)\.$/i;
export const NOT_A_POINT =
  /^(?:sample|test|dummy|demo|example|template)\s+(?:document|file|contract|agreement|text|pdf)\b|\bfor\s+(?:testing|demonstration|illustration)(?:\s+purposes)?\b|\bfictional\b|\blorem ipsum\b/i;
export const SENTENCE_END = /[.!?]["'”’)\]]*$/;
