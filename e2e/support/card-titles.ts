// Every title an error card shows, recorded in the page as the DOM changes, so a card
// that shows one title and then another a moment later is caught.
import type { Page } from "playwright-core";

/** Call before the page is opened. */
export async function watchCardTitles(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { cardTitles: string[] };
    w.cardTitles = [];
    new MutationObserver(() => {
      for (const h of document.querySelectorAll('.error-card[role="alert"] :is(h1, h2, h3, h4)')) {
        const title = h.textContent ?? "";
        if (w.cardTitles[w.cardTitles.length - 1] !== title) w.cardTitles.push(title);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

/** The titles shown since the last call. */
export async function titlesShown(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const w = window as unknown as { cardTitles: string[] };
    const seen = w.cardTitles;
    w.cardTitles = [];
    return seen;
  });
}
