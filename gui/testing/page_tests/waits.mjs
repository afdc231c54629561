// Bounded waits for the page tests: every wait of a case has a time limit and, when the limit
// passes, fails the case at once with a message that says what was awaited and what was last
// seen, instead of hanging until CTest's own time-out ends the whole group.
//
// waitFor(what, probe, options) calls `probe` (synchronous or async) until its value satisfies
// `until` (default: truthy) and resolves with that value; it rejects with
//   "waited <n> ms for <what>; last value seen: <value>"
// once `timeoutMs` has passed. An error thrown by the probe ends the wait with that error.
// Between probes it waits `intervalMs`, or for the promise `nextTick()` returns when given (a
// page probe may wait for the next animation frame).
//
// within(what, promise, timeoutMs) resolves or rejects as `promise` does, or rejects with
// "waited <n> ms for <what>" when the promise has not settled by then.
//
// Both functions use nothing but their arguments and the globals a page has too (setTimeout,
// clearTimeout, Date, JSON), so `pageWaitsScript` installs the same code in a page as
// window.__waitFor and window.__within for the conditions a case checks inside the page.

export const WAIT_LIMIT_MS = 60000;

export async function waitFor(what, probe, { until = Boolean, timeoutMs = 60000, intervalMs = 20, nextTick = null } = {}) {
  const show = (value) => {
    let text;
    try {
      text = JSON.stringify(value);
    } catch {
      text = undefined;
    }
    if (text === undefined) text = String(value);
    return text.length > 400 ? `${text.slice(0, 400)}...` : text;
  };
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (until(value)) return value;
    if (Date.now() >= deadline) throw new Error(`waited ${timeoutMs} ms for ${what}; last value seen: ${show(value)}`);
    await (nextTick ? nextTick() : new Promise((resolve) => setTimeout(resolve, intervalMs)));
  }
}

export function within(what, promise, timeoutMs = 60000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${timeoutMs} ms for ${what}`)), timeoutMs);
  });
  return Promise.race([Promise.resolve(promise), limit]).finally(() => clearTimeout(timer));
}

// The page's copy of both waits, for an init script of a browser context.
export const pageWaitsScript = `window.__waitFor = ${waitFor.toString()};\nwindow.__within = ${within.toString()};\n`;
