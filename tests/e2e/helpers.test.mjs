// The page's pure helpers, run inside the real page (window.VELK) against tables of
// cases: the event-frame reader, the Markdown renderer, tool hints, the formatting
// helpers and the popover placement.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startVelk } from './harness.mjs';

let v;
let page;

test('pure helpers in the page', async (t) => {
  v = await startVelk(t, { config: true });
  page = await v.open();
  await page.locator('.chat-inner.welcome').waitFor();
  // One page for all tables: each is a subtest of this test, whose end closes it.
  await t.test('handleSseFrame', sseFrames);
  await t.test('renderMarkdown', markdown);
  await t.test('toolHint and prettyArgs', toolHints);
  await t.test('esc, basename, displayTitle, modelLabel, fmtBytes', formatting);
  await t.test('timeAgo and dateGroup', times);
  await t.test('popoverPosition', popovers);
  await t.test('parseSseFrame ids and the view scheduler', framesAndScheduler);
});

// Runs `fn(VELK, arg)` in the page.
function inPage(fn, arg) {
  return page.evaluate(([src, a]) => new Function('VELK', 'arg', `return (${src})(VELK, arg)`)(window.VELK, a), [
    fn.toString(),
    arg,
  ]);
}

async function sseFrames() {
  // Each case starts from a session with a local echo of "hi" and one assistant
  // message; `after` reads what changed.
  const cases = [
    {
      name: 'two data lines are joined by a line feed',
      frame: 'event: message\ndata: {"id":"m9","role":"assistant",\ndata: "content":"joined"}',
      ret: false,
      want: { last: ['m9', 'joined'] },
    },
    {
      name: 'a token split over two data lines does not parse: skipped',
      frame: 'event: message\ndata: {"id":"m9","role":"assistant","content":"x","n":tr\ndata: ue}',
      ret: false,
      want: { count: 2 },
    },
    { name: 'no space after the colons', frame: 'event:delta\ndata:{"id":"a1","text":" more"}', ret: false, want: { a1: 'start more' } },
    { name: 'ready is ignored', frame: 'event: ready\ndata: {"session_id":"s1"}', ret: false, want: { count: 2 } },
    { name: 'end is ignored', frame: 'event: end\ndata: {}', ret: false, want: { count: 2 } },
    { name: 'an unknown event is ignored', frame: 'event: surprise\ndata: {"id":"a1","text":"x"}', ret: false, want: { a1: 'start' } },
    { name: 'invalid JSON is skipped', frame: 'event: delta\ndata: {"id":"a1","text":', ret: false, want: { a1: 'start' } },
    { name: 'a frame without data is skipped', frame: 'event: done', ret: false, want: { count: 2 } },
    { name: 'a comment line is ignored', frame: ': keep-alive\nevent: delta\ndata: {"id":"a1","text":"!"}', ret: false, want: { a1: 'start!' } },
    { name: 'no event line means message', frame: 'data: {"id":"m7","role":"assistant","content":"plain"}', ret: false, want: { last: ['m7', 'plain'] } },
    {
      name: 'the user message replaces the local echo of the same text',
      frame: 'event: message\ndata: {"id":"u1","role":"user","content":"hi"}',
      ret: false,
      want: { count: 2, first: 'u1' },
    },
    {
      name: 'a user message with other text is appended',
      frame: 'event: message\ndata: {"id":"u2","role":"user","content":"other"}',
      ret: false,
      want: { count: 3, first: 'local-1-ab' },
    },
    {
      name: 'a tool call with an unknown id goes to the latest assistant message',
      frame: 'event: tool\ndata: {"call":{"id":"c1","name":"glob","arguments":"{}"},"message_id":""}',
      ret: false,
      want: { calls: ['c1'] },
    },
    { name: 'assistant starts streaming', frame: 'event: assistant\ndata: {"id":"a2"}', ret: false, want: { count: 3, streaming: 'a2' } },
    {
      name: 'done returns true and takes the session whole',
      frame: 'event: done\ndata: {"session":{"id":"s1","title":"T","messages":[{"id":"z","role":"user","content":"z"}]}}',
      ret: true,
      want: { count: 1, running: false },
    },
    { name: 'error closes the run', frame: 'event: error\ndata: {"message":"boom"}', ret: false, want: { running: false, toast: 'boom' } },
    { name: 'error without a message', frame: 'event: error\ndata: {}', ret: false, want: { running: false, toast: 'Run failed' } },
  ];
  for (const c of cases) {
    const got = await inPage(
      (VELK, frame) => {
        const S = VELK.S;
        S.session = {
          id: 's1',
          title: 'New session',
          messages: [
            { id: 'local-1-ab', role: 'user', content: 'hi' },
            { id: 'a1', role: 'assistant', content: 'start', reasoning: '' },
          ],
          todos: [],
        };
        S.running = true;
        S.streamingId = null;
        document.getElementById('toasts').innerHTML = '';
        const ret = VELK.handleSseFrame(frame);
        const msgs = S.session.messages;
        const out = {
          ret,
          count: msgs.length,
          first: msgs[0].id,
          last: [msgs.at(-1).id, msgs.at(-1).content],
          a1: msgs.find((m) => m.id === 'a1')?.content,
          calls: (msgs.find((m) => m.id === 'a1')?.tool_calls || []).map((c) => c.id),
          streaming: S.streamingId,
          running: S.running,
          toast: document.querySelector('#toasts .toast.error')?.textContent ?? null,
        };
        S.running = false;
        return out;
      },
      c.frame,
    );
    assert.equal(got.ret, c.ret, `${c.name}: result`);
    for (const [k, want] of Object.entries(c.want)) assert.deepEqual(got[k], want, `${c.name}: ${k}`);
  }
  // Leave the page on a draft again.
  await inPage((VELK) => {
    VELK.S.session = null;
    VELK.renderAll();
  });
}

async function markdown() {
  const copy = '<button type="button" class="copy-code" data-copy-code="1" title="Copy code">';
  const link = (href, label) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  // [source, the exact HTML] or [source, {starts, has: [...], not: [...]}]
  const cases = [
    ['<b>x</b> & "q" \'s\'', '<p>&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot; &#39;s&#39;</p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['# one', '<h1>one</h1>'],
    ['### three', '<h3>three</h3>'],
    ['#### four', '<h4>four</h4>'],
    ['###### six', '<h4>six</h4>'],
    ['####### seven', '<p>####### seven</p>'],
    ['#nospace', '<p>#nospace</p>'],
    ['- [x] done\n- [ ] open\n- [X] big', '<ul><li class="task">☑ done</li><li class="task">☐ open</li><li class="task">☑ big</li></ul>'],
    ['- [x]nospace', '<ul><li>[x]nospace</li></ul>'],
    ['1. a\n2. b\n- c', '<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul>'],
    ['- a\n  - nested\ntext', '<ul><li>a</li><li>nested</li></ul><p>text</p>'],
    ['a\nb\n\nc', '<p>a b</p><p>c</p>'],
    ['a\r\nb', '<p>a b</p>'],
    ['> one\n> two', '<blockquote>one</blockquote><blockquote>two</blockquote>'],
    ['---', '<hr>'],
    ['***', '<hr>'],
    ['___', '<hr>'],
    ['-*-', '<p>-*-</p>'],
    ['**bold** ~~gone~~ *em* and x*not*', '<p><strong>bold</strong> <del>gone</del> <em>em</em> and x*not*</p>'],
    ['(*em*)', '<p>(<em>em</em>)</p>'],
    ['_a_ __b__ snake_case_name', '<p>_a_ __b__ snake_case_name</p>'],
    ['use `a*b*c` and `<i>`', '<p>use <code>a*b*c</code> and <code>&lt;i&gt;</code></p>'],
    [
      '| a | b |\n|---|:--:|\n| `x|y` | z |\n| 1 |',
      '<div class="table-wrap"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody>' +
        '<tr><td><code>x|y</code></td><td>z</td></tr><tr><td>1</td></tr></tbody></table></div>',
    ],
    ['| a |\n| --- |\n\nafter', '<div class="table-wrap"><table><thead><tr><th>a</th></tr></thead><tbody></tbody></table></div><p>after</p>'],
    ['```js\nlet a = 1;', '<p>```js let a = 1;</p>'],
    ['```js\nlet a = 1 < 2;\n```', { starts: `<div class="code-block"><div class="code-head"><span class="code-lang">js</span>${copy}` }],
    ['```\n<x>\n\n**y**\n```', { has: ['<span class="code-lang">code</span>', '<pre><code>&lt;x&gt;\n\n**y**</code></pre>'], not: ['<strong>'] }],
    ['see ```sh\nls\n```\ndone', { starts: '<p>see</p><div class="code-block">', has: ['<span class="code-lang">sh</span>', '<pre><code>ls</code></pre></div><p>done</p>'] }],
    ['[a](https://e.com/x)', `<p>${link('https://e.com/x', 'a')}</p>`],
    ['[a](http://e.com)', `<p>${link('http://e.com', 'a')}</p>`],
    ['[a](https://e.com/?q=1&r=2)', `<p>${link('https://e.com/?q=1&amp;r=2', 'a')}</p>`],
    ['[a](https://e.com/"onmouseover="x)', `<p>${link('https://e.com/&quot;onmouseover=&quot;x', 'a')}</p>`],
    ['[a](ftp://e.com)', '<p>[a](ftp://e.com)</p>'],
    ['[a](javascript:alert(1))', '<p>[a](javascript:alert(1))</p>'],
    ['[a](data:text/html,x)', '<p>[a](data:text/html,x)</p>'],
    ['[x](&#104;ttp://a)', '<p>[x](&amp;#104;ttp://a)</p>'],
    ['[x]( http://a)', '<p>[x]( http://a)</p>'],
    ['[x](HTTP://a)', '<p>[x](HTTP://a)</p>'],
    ['[x](//a)', '<p>[x](//a)</p>'],
    ['https://bare.example', '<p>https://bare.example</p>'],
    ['![img](https://e.com/i.png)', { not: ['<img'] }],
    ['\uE0000\uE000', { not: ['code-block'] }],
  ];
  const got = await inPage((VELK, srcs) => srcs.map((s) => VELK.renderMarkdown(s)), cases.map((c) => c[0]));
  cases.forEach(([src, want], i) => {
    if (typeof want === 'string') return assert.equal(got[i], want, src);
    if (want.starts) assert.ok(got[i].startsWith(want.starts), `${src}\n${got[i]}`);
    for (const h of want.has ?? []) assert.ok(got[i].includes(h), `${src}: has ${h}\n${got[i]}`);
    for (const h of want.not ?? []) assert.ok(!got[i].includes(h), `${src}: not ${h}\n${got[i]}`);
  });
  // The closed fence, whole: language, Copy button, escaped code without the final line break.
  const block = await inPage((VELK) => {
    const d = document.createElement('div');
    d.innerHTML = VELK.renderMarkdown('```js\nlet a = 1 < 2;\n```');
    return {
      lang: d.querySelector('.code-lang').textContent,
      button: d.querySelector('button[data-copy-code]').textContent,
      code: d.querySelector('pre > code').textContent,
    };
  });
  assert.deepEqual(block, { lang: 'js', button: 'Copy', code: 'let a = 1 < 2;' });
}

async function toolHints() {
  const long = 'y'.repeat(50);
  const cases = [
    ['run_command', '{"command":"  ls -la  "}', '$ ls -la'],
    ['run_command', '{"command":"   "}', ''],
    ['run_command', '{}', ''],
    ['read_file', '{"path":"src/a.c"}', 'src/a.c'],
    ['write_file', '{"path":"out.txt","content":"x"}', 'out.txt'],
    ['edit_file', '{"path":"b.go","old":"x","new":"y"}', 'b.go'],
    ['list_dir', '{"path":"."}', '.'],
    ['glob', '{"pattern":"**/*.js"}', '**/*.js'],
    ['grep', '{"pattern":"TODO","path":"src"}', '/TODO/'],
    ['grep', '{"pattern":""}', ''],
    ['apply_patch', '{"patch":"\\n   \\n  *** Begin Patch  \\n*** Update File: a"}', '*** Begin Patch'],
    ['mcp__files__search', JSON.stringify({ a: long, b: 2, c: { k: [1, 2] }, d: 'fourth' }), `a=${'y'.repeat(40)} b=2 c={"k":[1,2]}`],
    ['mcp__s__t', '{}', ''],
    ['mcp__s__t', JSON.stringify({ e: '😀'.repeat(45) }), `e=${'😀'.repeat(40)}`],
    ['web_search', '{"query":"x"}', ''],
    ['read_file', 'not json', ''],
    ['read_file', '["a"]', ''],
    ['read_file', '', ''],
  ];
  const got = await inPage((VELK, rows) => rows.map(([n, a]) => VELK.toolHint(n, a)), cases);
  cases.forEach(([name, args, want], i) => assert.equal(got[i], want, `${name} ${args}`));

  const pretty = [
    [null, '{}'],
    ['', '{}'],
    ['{"a":1,"b":[2]}', '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}'],
    ['not json {', 'not json {'],
    ['"text"', '"text"'],
  ];
  const gotPretty = await inPage((VELK, rows) => rows.map(([a]) => VELK.prettyArgs(a)), pretty);
  pretty.forEach(([args, want], i) => assert.equal(gotPretty[i], want, String(args)));
  assert.equal(await inPage((VELK) => VELK.prettyArgs()), '{}');
}

async function formatting() {
  const cases = [
    ['esc', [null], ''],
    ['esc', [undefined], ''],
    ['esc', [0], '0'],
    ['esc', [`<a href="x">'&'</a>`], '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;'],
    ['basename', ['a/b/c.txt'], 'c.txt'],
    ['basename', ['C:\\dir\\f.md'], 'f.md'],
    ['basename', ['a/b/'], 'b'],
    ['basename', ['//x//'], 'x'],
    ['basename', ['/'], ''],
    ['basename', [''], ''],
    ['displayTitle', ['  Hi there  '], 'Hi there'],
    ['displayTitle', [''], 'New Chat'],
    ['displayTitle', ['   '], 'New Chat'],
    ['displayTitle', ['New session'], 'New Chat'],
    ['displayTitle', ['  New session '], 'New Chat'],
    ['displayTitle', ['New sessions'], 'New sessions'],
    ['displayTitle', [null], 'New Chat'],
    ['modelLabel', ['tolm/marmota'], 'Marmota'],
    ['modelLabel', ['tolm/marmota-fast_v2'], 'Marmota Fast V2'],
    ['modelLabel', ['someone/marmota-fast_v2'], 'Marmota Fast V2'],
    ['modelLabel', ['a/b/marmota-fast_v2'], 'Marmota Fast V2'],
    ['modelLabel', ['marmota-fast_v2'], 'Marmota Fast V2'],
    ['modelLabel', ['x/m--a__b-_c'], 'M A B C'],
    ['modelLabel', [''], 'Select model'],
    ['modelLabel', [null], 'Select model'],
    ['fmtBytes', [0], '0 B'],
    ['fmtBytes', [1023], '1023 B'],
    ['fmtBytes', [1024], '1.0 KB'],
    ['fmtBytes', [1536], '1.5 KB'],
    ['fmtBytes', [1024 * 1024 - 1], '1024.0 KB'],
    ['fmtBytes', [1024 * 1024], '1.0 MB'],
    ['fmtBytes', [5.25 * 1024 * 1024], '5.3 MB'],
    ['fmtBytes', [NaN], ''],
    ['fmtBytes', [Infinity], ''],
    ['fmtBytes', ['12'], ''],
    ['fmtBytes', [null], ''],
  ];
  const got = await inPage((VELK, rows) => rows.map(([f, args]) => VELK[f](...args)), cases);
  cases.forEach(([f, args, want], i) => assert.equal(got[i], want, `${f}(${JSON.stringify(args)})`));
}

async function times() {
  // Offsets in seconds before now; the page computes the times from its own clock.
  const ago = [
    [0, 'now'],
    [-30, 'now'],
    [59, 'now'],
    [61, '1m'],
    [3599, '59m'],
    [3601, '1h'],
    [86399, '23h'],
    [86401, '1d'],
    [7 * 86400 - 10, '6d'],
  ];
  const got = await inPage((VELK, rows) => rows.map(([s]) => VELK.timeAgo(new Date(Date.now() - s * 1000).toISOString())), ago);
  ago.forEach(([s, want], i) => assert.equal(got[i], want, `${s} s ago`));
  const old = await inPage((VELK) => {
    const t = new Date(Date.now() - 30 * 86400 * 1000);
    return [VELK.timeAgo(t.toISOString()), t.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })];
  });
  assert.equal(old[0], old[1], 'older than a week: the date');
  const odd = await inPage((VELK) => ({
    got: [VELK.timeAgo('not a time'), VELK.timeAgo(''), VELK.timeAgo(null), VELK.timeAgo('2020-01-02T03:04:05.123456789Z')],
    nanosDate: new Date('2020-01-02T03:04:05.123Z').toLocaleDateString(undefined, { month: 'short', day: 'numeric' }),
  }));
  assert.deepEqual(odd.got, ['', '', '', odd.nanosDate], 'invalid times, and nine fractional digits');

  // Offsets in milliseconds from local midnight today.
  const day = 86400000;
  const groups = [
    [0, 'Today'],
    [3600000, 'Today'],
    [-1, 'Yesterday'],
    [-day, 'Yesterday'],
    [-day - 1, 'Previous 7 Days'],
    [-7 * day, 'Previous 7 Days'],
    [-7 * day - 1, 'Older'],
  ];
  const gotGroups = await inPage(
    (VELK, rows) => {
      const m = new Date();
      m.setHours(0, 0, 0, 0);
      return rows.map(([off]) => [VELK.dateGroup(m.getTime() + off), VELK.dateGroup(new Date(m.getTime() + off).toISOString())]);
    },
    groups,
  );
  groups.forEach(([off, want], i) => assert.deepEqual(gotGroups[i], [want, want], `midnight ${off >= 0 ? '+' : ''}${off} ms`));
  assert.equal(await inPage((VELK) => VELK.dateGroup('garbage')), 'Older');
}

async function popovers() {
  // [anchor, w, h, vw, vh, opts, want]
  const a = (left, top, right, bottom) => ({ left, top, right, bottom });
  const cases = [
    ['below, aligned to start', a(100, 100, 140, 130), 200, 100, 1280, 800, {}, { left: 100, top: 137 }],
    ['above', a(100, 500, 140, 530), 235, 300, 1280, 800, { placement: 'top' }, { left: 100, top: 193 }],
    ['above but no room: at 8', a(100, 50, 140, 80), 235, 300, 1280, 800, { placement: 'top' }, { left: 100, top: 8 }],
    ['align end', a(400, 100, 600, 130), 200, 100, 1280, 800, { align: 'end' }, { left: 400, top: 137 }],
    ['align end past the left edge', a(2, 100, 100, 130), 200, 100, 1280, 800, { align: 'end' }, { left: 8, top: 137 }],
    ['right of the anchor', a(10, 100, 250, 130), 200, 100, 1280, 800, { placement: 'right' }, { left: 256, top: 100 }],
    ['right, no room: left of it', a(1000, 100, 1200, 130), 200, 100, 1280, 800, { placement: 'right' }, { left: 794, top: 100 }],
    ['bottom-right corner', a(1250, 780, 1275, 795), 320, 200, 1280, 800, {}, { left: 952, top: 592 }],
    ['bottom-right corner, above', a(1250, 780, 1275, 795), 320, 200, 1280, 800, { placement: 'top' }, { left: 952, top: 573 }],
    ['taller than the viewport', a(10, 10, 50, 40), 100, 900, 1280, 800, {}, { left: 10, top: 8 }],
    ['rounded', a(10.4, 20.6, 50, 40.6), 100, 100, 1280, 800, {}, { left: 10, top: 48 }],
  ];
  const got = await inPage((VELK, rows) => rows.map(([, an, w, h, vw, vh, o]) => VELK.popoverPosition(an, w, h, vw, vh, o)), cases);
  cases.forEach((c, i) => assert.deepEqual(got[i], c[7], c[0]));

  // A real popover anchored at the bottom-right corner of the page stays 8 px inside.
  for (const placement of ['bottom', 'top', 'right']) {
    const box = await inPage(
      async (VELK, p) => {
        const anchor = document.createElement('button');
        anchor.style.cssText = 'position:fixed;right:0;bottom:0;width:30px;height:20px';
        document.body.appendChild(anchor);
        const el = VELK.openPopover(anchor, '<div style="height:260px">menu</div>', { width: 320, placement: p, align: 'end' });
        // Where it rests once its opening animation is over.
        await Promise.all(el.getAnimations().map((a) => a.finished));
        const r = el.getBoundingClientRect();
        VELK.closePopover();
        anchor.remove();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, vw: innerWidth, vh: innerHeight };
      },
      placement,
    );
    assert.ok(box.left >= 8 && box.top >= 8, `${placement}: ${JSON.stringify(box)}`);
    assert.ok(box.right <= box.vw - 8 && box.bottom <= box.vh - 8, `${placement}: ${JSON.stringify(box)}`);
  }
}

async function framesAndScheduler() {
  const frames = await inPage((VELK) =>
    [
      'id: 7\nevent: delta\ndata: {"text":"a"}',
      'event: delta\ndata: {"text":"b"}',
      'id: x\nevent: delta\ndata: {"text":"c"}',
      'id: 3\nevent: end',
    ].map((f) => VELK.parseSseFrame(f)),
  );
  assert.deepEqual(frames, [['delta', { text: 'a' }, 7], ['delta', { text: 'b' }, null], ['delta', { text: 'c' }, null], null]);

  // Regions marked several times before a frame are drawn once, together; flush draws now.
  const got = await page.evaluate(async () => {
    const { registerRegion, invalidate, flush } = await import('/state.js');
    const calls = [];
    registerRegion('probe', (names) => calls.push([...names].filter((n) => n === 'probe' || n === 'other').sort()));
    registerRegion('other', () => calls.push('other'));
    invalidate('probe');
    invalidate('probe', 'other');
    invalidate('probe');
    const before = calls.length;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const framed = calls.slice();
    invalidate('other');
    flush();
    return { before, framed, flushed: calls.slice(framed.length) };
  });
  assert.deepEqual(got, { before: 0, framed: [['other', 'probe'], 'other'], flushed: ['other'] });
}
