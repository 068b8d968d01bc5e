// Photos in the chat view, in a real browser against the fake TOLM service: the
// file chooser, the chips, the photo in the sent message and in the model request,
// a photo sent alone, a refused upload among good ones, and the four-photo limit.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { send, idle } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

// A w×h PNG of one colour, made here so the test needs no image file.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Waits until every chosen photo has uploaded or failed, and `n` wait as chips.
async function waiting(page, n) {
  await page.waitForFunction((want) => window.VELK.S.uploading === 0 && window.VELK.S.attachments.length === want, n);
  return page.locator('#composerAttachments .chip-name').allTextContents();
}

test('a photo is attached, sent to the model as a data URL, and at most four wait', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'A red square.' }, { done: true }]);
  await v.tolm.chat([{ content: 'A blue one.' }, { done: true }]);
  const page = await v.open();
  const red = png(6, 4, [255, 0, 0]);
  const blue = png(3, 3, [0, 0, 255]);

  // Nothing to send: the button is disabled and Enter does nothing.
  await page.locator('.chat-inner.welcome').waitFor();
  assert.equal(await page.locator('#sendBtn').isDisabled(), true);
  await page.locator('#prompt').press('Enter');
  assert.equal(await page.locator('.chat-inner.welcome').count(), 1);
  assert.equal(await page.evaluate(() => window.VELK.S.session), null, 'no chat was created');

  await page.locator('#photoInput').setInputFiles({ name: 'red.png', mimeType: 'image/png', buffer: red });
  const chip = page.locator('#composerAttachments.has .chip:not(.uploading)');
  await chip.waitFor();
  assert.equal(await chip.locator('.chip-name').textContent(), 'red.png');
  assert.equal(await chip.locator('.chip-x').getAttribute('title'), 'Remove');
  await page.waitForFunction(() => document.querySelector('#composerAttachments .chip img')?.naturalWidth === 6);
  assert.equal(await page.locator('#sendBtn').isEnabled(), true, 'a photo alone may be sent');
  await send(page, 'What is this?');
  assert.equal(await page.locator('#composerAttachments .chip').count(), 0, 'the chips go with the message');
  await page.locator('#chatInner .md', { hasText: 'A red square.' }).waitFor();
  await idle(page);
  const photo = page.locator('#chatInner .msg.user img.msg-photo');
  assert.equal(await photo.getAttribute('alt'), 'red.png');
  assert.match(await photo.getAttribute('src'), /^\/api\/uploads\/[^?]+\?token=[0-9a-f]{64}$/);
  await page.waitForFunction(() => document.querySelector('#chatInner img.msg-photo')?.naturalWidth === 6);
  assert.equal(await page.locator('#chatInner .msg.user .bubble').textContent(), 'What is this?');

  let [req] = await v.tolm.chatRequests();
  let user = req.body.messages.at(-1);
  assert.equal(user.role, 'user');
  assert.deepEqual(user.content, [
    { type: 'text', text: 'What is this?' },
    { type: 'image_url', image_url: { url: 'data:image/png;base64,' + red.toString('base64') } },
  ]);

  // A photo with no text: sent with the Enter key; the message has the photo and no bubble.
  await page.locator('#photoInput').setInputFiles({ name: 'blue.png', mimeType: 'image/png', buffer: blue });
  await waiting(page, 1);
  await page.locator('#prompt').press('Enter');
  await page.locator('#chatInner .md', { hasText: 'A blue one.' }).waitFor();
  await idle(page);
  const second = page.locator('#chatInner .msg.user').nth(1);
  assert.equal(await second.locator('img.msg-photo').getAttribute('alt'), 'blue.png');
  assert.equal(await second.locator('.bubble').count(), 0);
  [, req] = await v.tolm.chatRequests();
  user = req.body.messages.at(-1);
  assert.deepEqual(user.content, [{ type: 'image_url', image_url: { url: 'data:image/png;base64,' + blue.toString('base64') } }]);

  // A file that only claims to be a PNG fails alone; the others upload.
  const file = (n) => ({ name: `p${n}.png`, mimeType: 'image/png', buffer: png(2, 2, [0, 0, n * 20]) });
  const fake = { name: 'fake.png', mimeType: 'image/png', buffer: Buffer.from('just text, not an image') };
  await page.locator('#photoInput').setInputFiles([file(1), fake, file(2)]);
  await page.locator('.toast.error', { hasText: 'only PNG, JPEG, GIF or WebP images are supported' }).waitFor();
  assert.deepEqual(await waiting(page, 2), ['p1.png', 'p2.png']);
  // Not an image at all: refused in the page.
  await page.locator('#photoInput').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
  await page.locator('.toast.error', { hasText: 'Choose a PNG, JPEG, GIF or WebP image' }).waitFor();

  // Three wait; six more are chosen: one more fits.
  await page.locator('#photoInput').setInputFiles([file(3)]);
  assert.deepEqual(await waiting(page, 3), ['p1.png', 'p2.png', 'p3.png']);
  await page.locator('#photoInput').setInputFiles([4, 5, 6, 7, 8, 9].map(file));
  const note = page.locator('.toast', { hasText: 'Only 1 more photo can be attached' });
  await note.waitFor();
  assert.equal(await note.getAttribute('class'), 'toast', 'a note, not an error');
  assert.deepEqual(await waiting(page, 4), ['p1.png', 'p2.png', 'p3.png', 'p4.png']);
  // A fifth is refused outright.
  await page.locator('#photoInput').setInputFiles([file(5)]);
  await page.locator('.toast.error', { hasText: 'You can attach up to 4 photos per message' }).waitFor();
  assert.deepEqual(await waiting(page, 4), ['p1.png', 'p2.png', 'p3.png', 'p4.png']);
  // Removing one makes room again.
  await page.locator('#composerAttachments .chip-x').first().click();
  assert.deepEqual(await page.locator('#composerAttachments .chip-name').allTextContents(), ['p2.png', 'p3.png', 'p4.png']);
  await page.locator('#photoInput').setInputFiles([file(1)]);
  assert.deepEqual(await waiting(page, 4), ['p2.png', 'p3.png', 'p4.png', 'p1.png']);
  assert.equal((await v.tolm.chatRequests()).length, 2, 'choosing photos sends nothing');
});
