// What the chat-view browser tests share: sending as a person does, waiting for a
// run to end, comparing the chat with the stored session, and theme screenshots.
import assert from 'node:assert/strict';

// Types a message and sends it with the send button, as a person would.
export async function send(page, text) {
  await page.locator('#prompt').fill(text);
  await page.locator('#sendBtn[title="Send"]').click();
}

// Waits until no run is open: the send button is back.
export async function idle(page) {
  await page.locator('#sendBtn[title="Send"]:not(.stop)').waitFor();
  await page.waitForFunction(() => !window.VELK.S.running);
}

// The ids of the messages on the page, in order.
export function shownIds(page) {
  return page.locator('#chatInner .msg[data-id]').evaluateAll((els) => els.map((e) => e.dataset.id));
}

// The stored session, and the ids of its messages the chat shows (tool messages are not shown).
export async function stored(v, id) {
  const res = await v.api('GET', `/api/sessions/${id}`);
  assert.equal(res.status, 200, res.text);
  return { session: res.json, ids: res.json.messages.filter((m) => m.role !== 'tool').map((m) => m.id) };
}

export async function openId(page) {
  return page.evaluate(() => window.VELK.S.session?.id);
}

// Screenshots of the page in the three themes at a desktop and a phone size.
export async function shots(v, page, name) {
  for (const [w, h] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    for (const theme of ['light', 'dark', 'amoled']) {
      await page.evaluate((t) => window.VELK.themeSet(t), theme);
      // Let the layout settle: two frames, then any transition the change started.
      await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
      });
      await v.shot(`${name}-${theme}-${w}`, page);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => window.VELK.themeSet('light'));
}

// Waits until the chat shows exactly the messages VELK stored for the open session.
export async function settled(v, page) {
  const id = await page.evaluate(() => window.VELK.S.session.id);
  const res = await v.api('GET', `/api/sessions/${id}`);
  assert.equal(res.status, 200, res.text);
  const ids = res.json.messages.filter((m) => m.role !== 'tool').map((m) => m.id);
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('#chatInner .msg[data-id]')].map((e) => e.dataset.id)) === want,
    JSON.stringify(ids),
  );
  return res.json;
}
