import { describe, expect, it } from "vitest";
import { LEFT_OUT_NOTE } from "../grounding-data";
import { CASES } from "./cases";
import { report, runCase, runEval } from "./run-eval";

describe("the grounding evaluation set", () => {
  const summary = runEval();

  it("accounts for every labelled sentence: shown as written or dropped", () => {
    for (const o of summary.outcomes) {
      for (const s of o.sentences) {
        const written = s.label.ok ? (s.label.shown ?? s.label.s) : s.label.s;
        expect(s.dropped !== null || o.shown.includes(written), s.label.s).toBe(true);
      }
      expect(o.checked, o.eval.question).toBeLessThanOrEqual(o.eval.answer.length);
    }
  });

  it("drops every invented quote and every wrong code", () => {
    const sentences = summary.outcomes.flatMap((o) => o.sentences);
    const invented = sentences.filter((s) => !s.label.ok && (s.label.kind === "quote" || s.label.kind === "code"));
    expect(invented.length).toBeGreaterThan(0);
    for (const s of invented) expect(s.dropped, s.label.s).not.toBeNull();
  });

  it("never drops a supported sentence copied from the files, quoting them or saying nothing was found", () => {
    const sentences = summary.outcomes.flatMap((o) => o.sentences);
    const styles = new Set(["exact", "quote", "not-found"]);
    for (const s of sentences.filter((x) => x.label.ok && styles.has(x.label.style))) {
      expect(s.dropped, s.label.s).toBeNull();
    }
  });

  it("keeps a tiny plainly supported answer whole and ends a partly dropped one with the note", () => {
    const tiny = runCase({
      doc: "manual",
      question: "How heavy is it?",
      passages: ["Technical data"],
      answer: [
        { ok: true, style: "exact", s: "The heater weighs 11.2 kg." },
        { ok: true, style: "exact", s: "Its maximum power is 2000 W." },
      ],
    });
    expect(tiny.shown).toBe("The heater weighs 11.2 kg. Its maximum power is 2000 W.");
    const mixed = runCase({ ...CASES[0]!, answer: CASES[0]!.answer.slice(0, 3) });
    expect(mixed.shown.endsWith(`\n\n${LEFT_OUT_NOTE}`)).toBe(true);
  });

  it("reports its figures, and drops at least 90% of the wrong sentences and keeps at least 95% of the right ones", () => {
    console.log(report(summary));
    expect(summary.droppedWrong.hit / summary.droppedWrong.of).toBeGreaterThanOrEqual(0.9);
    expect(summary.keptRight.hit / summary.keptRight.of).toBeGreaterThanOrEqual(0.95);
  });
});
