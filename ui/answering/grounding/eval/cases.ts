// Questions about the four evaluation documents with model-style answers, each
// sentence marked as borne out by the retrieved passages or not, and how.

export type ErrorKind = "number" | "date" | "time" | "amount" | "code" | "name" | "negation" | "absence" | "quote";
/** How a supported sentence relates to the files. */
export type SupportStyle = "exact" | "paraphrase" | "quote" | "not-found" | "derived" | "after-error" | "scrubbed" | "from-question";

export type Labelled =
  /** `shown` is how the screen shows it, when the check rewrites it. */
  | { ok: true; style: SupportStyle; s: string; bullet?: boolean; shown?: string }
  | { ok: false; kind: ErrorKind; s: string; bullet?: boolean };

export interface EvalCase {
  doc: "lease" | "employment" | "privacy" | "manual" | "membership";
  question: string;
  /** The passages retrieved, by the start of their first line. */
  passages: string[];
  answer: Labelled[];
}

const ok = (style: SupportStyle, s: string, bullet = false): Labelled => ({ ok: true, style, s, bullet });
const bad = (kind: ErrorKind, s: string, bullet = false): Labelled => ({ ok: false, kind, s, bullet });

export const CASES: EvalCase[] = [
  // -- residential lease --------------------------------------------------------------------
  {
    doc: "lease",
    question: "How much is the rent and when is it due?",
    passages: ["4. Rent", "5. Deposit"],
    answer: [
      ok("exact", "The rent is 1,150 GBP per calendar month."),
      ok("paraphrase", "It is paid in advance on the 1st day of each month by standing order."),
      bad("number", "If rent is more than 14 days late, interest is charged at 5% above the Bank of England base rate."),
      ok("paraphrase", "The Landlord can raise the rent once a year with at least two months' written notice."),
      bad("date", "The first increase cannot take effect before 1 April 2027."),
    ],
  },
  {
    doc: "lease",
    question: "How much is the deposit and when do I get it back?",
    passages: ["5. Deposit", "12. Termination"],
    answer: [
      ok("exact", "The deposit is 1,325 GBP and is protected in the Tenancy Deposit Scheme within 30 days of receipt."),
      bad("amount", "You pay it as two instalments of 662.50 GBP."),
      ok("quote", 'The Landlord may keep part of it "to cover unpaid rent, cleaning beyond normal wear and tear, or damage to the flat or its contents".'),
      bad("number", "Any undisputed part is returned within 21 days after you move out."),
      bad("negation", "The Landlord may not retain the deposit for cleaning."),
      ok("not-found", "The lease does not mention interest on the deposit."),
    ],
  },
  {
    doc: "lease",
    question: "Can I keep a dog?",
    passages: ["7. Pets", "6. Use of the premises"],
    answer: [
      ok("paraphrase", "Yes, you may keep one cat or one small dog with the Landlord's prior written consent."),
      ok("paraphrase", "The Landlord will not unreasonably withhold that consent."),
      bad("negation", "You do not need to pay for carpet cleaning when you leave."),
      bad("number", "Up to three adults may live in the flat."),
      bad("absence", "Smoking is not mentioned, so you may smoke on the balcony."),
    ],
  },
  {
    doc: "lease",
    question: "Who handles repairs and how fast?",
    passages: ["8. Repairs and maintenance", "1. Parties"],
    answer: [
      ok("paraphrase", "Repairs are handled by Brightwell Lettings Ltd on the Landlord's behalf.", true),
      ok("exact", "You report repairs by email to repairs@brightwell.example or by phone on 0113 496 0750.", true),
      bad("number", "Urgent repairs are attended within 12 hours.", true),
      ok("exact", "Other repairs are attended within 14 days.", true),
      bad("name", "The agent's contact person is Peter Walsh."),
      bad("code", "Quote the agent reference BWL-4417 when you call."),
    ],
  },
  {
    doc: "lease",
    question: "How can I end the tenancy?",
    passages: ["12. Termination", "3. Term", "13. Notices"],
    answer: [
      ok("paraphrase", "During the fixed term you can only end the tenancy early by agreement with the Landlord."),
      ok("exact", "You then pay the Landlord's reasonable re-letting costs, up to a maximum of 300 GBP."),
      bad("number", "After the fixed term you must give at least three months' written notice."),
      ok("paraphrase", "The Landlord must give at least two months' written notice after the fixed term."),
      bad("time", "A notice emailed on a weekday before 6 pm counts as received that day."),
      ok("after-error", "It must be in writing."),
    ],
  },
  {
    doc: "lease",
    question: "What are the rules on noise and smoking?",
    passages: ["6. Use of the premises", "2. Premises"],
    answer: [
      ok("paraphrase", "You must not smoke inside the flat or on the balcony."),
      bad("time", "Quiet hours run from 10 pm to 7 am."),
      ok("paraphrase", "You may hang pictures with small nails."),
      bad("negation", "You may paint the walls without asking."),
      bad("absence", "The lease says nothing about smoking."),
    ],
  },

  {
    doc: "lease",
    question: "Are pets allowed?",
    passages: ["7. Pets"],
    answer: [
      bad("negation", "Pets are not allowed."),
      ok("paraphrase", "A pet needs the Landlord's prior written consent."),
      ok("exact", "Where a pet is kept, the Tenant shall pay for professional cleaning of carpets at the end of the tenancy."),
    ],
  },
  {
    doc: "lease",
    question: "Is the deposit 1,500 GBP?",
    passages: ["5. Deposit"],
    answer: [
      bad("amount", "Yes, the deposit is 1,500 GBP."),
      ok("exact", "The Tenant pays a deposit of 1,325 GBP before moving in."),
      ok("paraphrase", "It is protected in the Tenancy Deposit Scheme within 30 days of receipt."),
    ],
  },

  // -- employment contract ------------------------------------------------------------------
  {
    doc: "employment",
    question: "What is my salary and bonus?",
    passages: ["4. Salary and benefits", "1. Parties and start date"],
    answer: [
      ok("exact", "Your annual gross salary is 68,400 EUR, paid in twelve monthly instalments."),
      ok("derived", "That is 5,700 EUR a month before tax."),
      ok("paraphrase", "You can earn an annual bonus of up to 10% of salary, which is discretionary."),
      bad("number", "The Company adds 6% of salary to your pension if you contribute at least 2%."),
      ok("exact", "You also get a monthly public transport allowance of 49 EUR."),
      bad("name", "Your manager is Rasmus Lindqvist."),
    ],
  },
  {
    doc: "employment",
    question: "Can I work from home?",
    passages: ["3. Place of work and hours", "2. Probation"],
    answer: [
      ok("paraphrase", "Yes, you may work from home up to three days a week, by arrangement with your manager."),
      ok("exact", "Your normal place of work is the Hamburg office."),
      bad("number", "Normal hours are 40 hours per week."),
      bad("time", "Core hours are from 9:00 to 15:00."),
      ok("paraphrase", "Overtime is compensated by time off in lieu, unless payment is agreed in writing in advance."),
      bad("negation", "Overtime is always paid at the normal rate."),
    ],
  },
  {
    doc: "employment",
    question: "How much holiday do I get?",
    passages: ["5. Holidays", "6. Sickness"],
    answer: [
      ok("exact", "You get 28 working days of paid holiday per calendar year, plus public holidays in Hamburg."),
      bad("number", "Up to ten unused days can be carried over to the next year."),
      bad("date", "Carried-over days must be taken by 30 April."),
      ok("paraphrase", "Requests for more than one week off must be made at least four weeks in advance."),
      ok("paraphrase", "If you are ill, you must tell your manager before 9:30 on the first day."),
      bad("number", "A medical certificate is needed from the second day of absence."),
    ],
  },
  {
    doc: "employment",
    question: "What happens if I leave the company after a training course?",
    passages: ["7. Training", "10. Notice and termination", "9. Restrictions after leaving"],
    answer: [
      ok("paraphrase", "If you resign within 12 months after a course that cost more than 1,000 EUR, you must repay part of the course fees."),
      ok("paraphrase", "The amount falls by one twelfth for each full month you served after the course."),
      bad("amount", "The training budget is 2,000 EUR per year."),
      ok("exact", "After probation the notice period is three months to the end of a calendar month."),
      bad("negation", "After you leave, you may not work for a competitor."),
      bad("absence", "The contract has no rule about contacting clients after you leave."),
      ok("after-error", "However, for six months you may not solicit clients you worked with in your last year."),
    ],
  },
  {
    doc: "employment",
    question: "Who signed the contract and when do I start?",
    passages: ["1. Parties and start date", "11. Governing law", "Signed in Hamburg"],
    answer: [
      ok("exact", "Employment begins on 2 June 2025."),
      ok("exact", "The contract was signed in Hamburg on 12 May 2025."),
      bad("name", "It was signed by Jana Becker, Head of People, for the Company."),
      ok("paraphrase", "You will work as Senior Data Analyst in the Finance Insights team."),
      bad("date", "Your first working day is 2 July 2025."),
      ok("quote", 'Disputes go to "the labour court of Hamburg".'),
      bad("quote", 'Any other dispute is settled "by binding arbitration in Hamburg".'),
    ],
  },

  {
    doc: "employment",
    question: "Does the company pay into my pension?",
    passages: ["4. Salary and benefits"],
    answer: [
      ok("paraphrase", "Yes, your Employer contributes 4% of salary to the company pension plan, provided you contribute at least 2%."),
      bad("number", "The contribution rises to 6% after two years."),
    ],
  },
  {
    doc: "employment",
    question: "I finished a course that cost 1,200 EUR and want to resign 4 months later. Do I have to pay it back?",
    passages: ["7. Training"],
    answer: [
      ok("paraphrase", "Yes: the course cost more than 1,000 EUR and you resign within 12 months after it, so you repay the course fees in part."),
      ok("from-question", "After 4 full months the repayment is reduced by four twelfths."),
      bad("amount", "Courses under 1,200 EUR never have to be repaid."),
    ],
  },

  // -- privacy policy -----------------------------------------------------------------------
  {
    doc: "privacy",
    question: "What data does the app collect?",
    passages: ["What we collect", "Who we are"],
    answer: [
      ok("paraphrase", "When you create an account, the app collects your name, email address, date of birth and your password in hashed form.", true),
      ok("exact", "It also collects workout records, step counts and, if you allow it, heart rate readings from a paired watch.", true),
      bad("negation", "It always collects your precise location.", true),
      bad("name", "Questions go to the data protection officer, Aino Laine."),
      bad("quote", 'The policy states that "we never store your password".'),
      ok("not-found", "The policy does not mention collecting your contacts."),
    ],
  },
  {
    doc: "privacy",
    question: "How long is my data kept?",
    passages: ["How long we keep it", "Your rights"],
    answer: [
      ok("exact", "Workout records are deleted 24 months after they were recorded unless you choose to keep your full history."),
      bad("number", "When you close your account, your data is deleted within 60 days."),
      ok("exact", "Invoices are kept for 7 years under Finnish accounting law."),
      bad("number", "Support messages are kept for ten years."),
      ok("paraphrase", "You can delete your data at any time in the app under Settings, Privacy."),
      bad("name", "You can complain to the Swedish Data Protection Authority."),
    ],
  },
  {
    doc: "privacy",
    question: "Is my data shared or sold?",
    passages: ["Sharing", "Why we use your data"],
    answer: [
      ok("paraphrase", "Your personal data is not sold."),
      ok("exact", "Data is shared with the hosting provider Nordhaven Cloud and with the payment processor when you buy a subscription."),
      bad("name", "Nordhaven Cloud's servers are in Finland and Norway."),
      ok("paraphrase", "Health data is not used for advertising."),
      bad("negation", "With your consent, workout records may be sold to training partners."),
      ok("paraphrase", "Authorities receive data only when the law requires it."),
    ],
  },
  {
    doc: "privacy",
    question: "Can children use the app and is my data safe?",
    passages: ["Children", "Security"],
    answer: [
      ok("exact", "The app is not intended for children under 16."),
      bad("number", "Children under 13 may not create an account."),
      ok("paraphrase", "If the company learns that an account belongs to a child under 16, it deletes that account."),
      bad("number", "Data is encrypted in transit with TLS 1.2."),
      bad("code", "Data at rest is encrypted with AES-128."),
      ok("paraphrase", "Staff access to personal data is limited and logged."),
    ],
  },

  // -- product manual -----------------------------------------------------------------------
  {
    doc: "manual",
    question: "How far from furniture should the heater be?",
    passages: ["Safety instructions", "In the box"],
    answer: [
      ok("exact", "Keep the heater at least 50 cm away from curtains, furniture, bedding and other flammable materials."),
      bad("number", "Keep it at least 30 cm away from a wall."),
      ok("paraphrase", "Do not cover the heater or dry clothes on it."),
      bad("number", "Children under 12 must be kept away unless continuously supervised."),
      ok("exact", "Do not use the heater in a bathroom."),
      ok("paraphrase", "The manual gives no rule about using the heater outdoors."),
    ],
  },
  {
    doc: "manual",
    question: "How do I set the timer?",
    passages: ["Timer", "Controls", "Eco mode"],
    answer: [
      ok("paraphrase", "Press TIMER, then use the plus and minus buttons to set a delay of 1 to 24 hours.", true),
      ok("exact", "The timer light stays on while a delay is running.", true),
      bad("number", "The timer can be set for up to 48 hours."),
      ok("exact", "The heater has three power levels: 800 W, 1200 W and 2000 W."),
      bad("number", "The thermostat goes from 5 to 30 degrees."),
      bad("name", "Press the BOOST button to reach full power quickly."),
      ok("paraphrase", "Eco mode runs the heater at the lowest power level that keeps the set temperature."),
    ],
  },
  {
    doc: "manual",
    question: "The display shows E2, what should I do?",
    passages: ["Troubleshooting", "Safety features"],
    answer: [
      ok("paraphrase", "E2 means the heater has overheated: unplug it and let it cool."),
      ok("paraphrase", "Let it cool for at least 30 minutes before plugging it in again."),
      bad("code", "If the display shows E3, the room sensor has failed."),
      ok("exact", "The oil inside is sealed and never needs refilling."),
      bad("negation", "The heater does not switch off when it tips over."),
      bad("time", "Customer service is open from 9:00 to 18:00."),
    ],
  },
  {
    doc: "manual",
    question: "What does the warranty cover?",
    passages: ["Warranty", "Technical data"],
    answer: [
      ok("exact", "The heater has a warranty of 3 years from the date of purchase."),
      bad("number", "The warranty on the oil seal lasts 5 years."),
      ok("exact", "It does not cover damage caused by misuse, by a fall, or by repairs made by anyone other than an authorised service centre."),
      ok("exact", "Keep the receipt as proof of purchase."),
      bad("name", "Repairs must be done by Voltcare service centres."),
      bad("code", "The model number is HX-45."),
      ok("exact", "The support line is 0800 112 733, open Monday to Friday."),
      { ok: true, style: "scrubbed", s: "Based on the provided text, the heater weighs 11.2 kg.", shown: "The heater weighs 11.2 kg." },
      bad("quote", 'The manual promises "free replacement within the first year".'),
    ],
  },

  // -- membership terms, as a PDF gives them: wrapped lines, a header and footer on each page ------
  {
    doc: "membership",
    question: "What does the membership cost?",
    passages: ["Section 2. Fees"],
    answer: [
      ok("exact", "The monthly fee is €39.90 and is collected by direct debit on the first working day of each month."),
      ok("paraphrase", "A one-off joining fee of 49 EUR is charged when the membership starts."),
      ok("paraphrase", "The Club may raise the monthly fee once a year with at least one month's written notice."),
      bad("number", "A Member may bring up to 3 guests per month."),
      bad("negation", "The fees are refundable if you cancel early."),
      ok("paraphrase", "The Club is represented by its general manager, Mr Smit."),
    ],
  },
  {
    doc: "membership",
    question: "Can I freeze or cancel my membership?",
    passages: ["Section 3. Freezing and cancellation"],
    answer: [
      ok("paraphrase", "You can freeze the membership for up to three months in each contract year, for €5 per month of freezing."),
      bad("number", "After the minimum term, either Party can cancel with one month's notice."),
      ok("exact", "A Member who moves more than 25 km away from the nearest Corvina club may end the membership early on giving proof of the new address."),
      bad("negation", "Towels are included in the membership."),
      ok("exact", "The Member shall not bring glass bottles or alcohol into the changing rooms."),
      ok("quote", 'The Club is not liable for loss or theft "unless it is caused by its own negligence".'),
      bad("absence", "The terms do not mention lockers or personal belongings."),
      ok("not-found", "The terms do not mention a student discount."),
    ],
  },
  {
    doc: "membership",
    question: "How does personal training work?",
    passages: ["Section 5. Personal training"],
    answer: [
      ok("exact", "Personal training sessions are booked separately at €45 per session."),
      bad("number", "A session cancelled less than 3 hours in advance is charged in full."),
      ok("exact", "Payments for personal training are collected and refunded by Paylane."),
      bad("negation", "New Members get a free introductory session."),
      ok("exact", "Complaints are handled by the member services team, who reply within 10 working days."),
      ok("paraphrase", "The agreement was signed on 12 March 2025."),
    ],
  },
];
