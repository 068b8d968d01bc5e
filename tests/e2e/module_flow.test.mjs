// The page's modules import each other only downward: a region never imports another
// region, and the data and base modules import no region (a state change asks the
// scheduler for a redraw instead). Read from the sources; no browser needed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const REGIONS = ['chat', 'composer', 'sidebar', 'settings', 'workspace', 'permission', 'rewind', 'onboarding', 'shell'];
// Lower layers first: a module may import only modules of its own layer listed before
// it, or of a lower layer.
const LAYERS = [
  ['text', 'icons', 'markdown', 'diff', 'state', 'api', 'overlay', 'view'],
  ['prefs', 'sessions', 'runs'],
  REGIONS,
  ['app'],
];

function imports(name) {
  const src = fs.readFileSync(path.join(ui, `${name}.js`), 'utf8');
  return [...src.matchAll(/^\s*(?:import|export)\b[^'"]*?from\s+['"]\.\/([\w-]+)\.js['"]/gm), ...src.matchAll(/import\(\s*['"]\.\/([\w-]+)\.js['"]\s*\)/g)].map((m) => m[1]);
}

test('every module of ui/ has a layer, and imports only below it', () => {
  const files = fs.readdirSync(ui).filter((f) => f.endsWith('.js') && f !== 'theme.js').map((f) => f.slice(0, -3));
  const layerOf = new Map();
  LAYERS.forEach((names, i) => names.forEach((n, k) => layerOf.set(n, [i, k])));
  for (const f of files) assert.ok(layerOf.has(f), `${f}.js has no layer`);
  const wrong = [];
  for (const f of files) {
    const [layer, pos] = layerOf.get(f);
    for (const dep of imports(f)) {
      const [dl, dp] = layerOf.get(dep) ?? [99, 0];
      const down = dl < layer || (dl === layer && layer !== 2 && dp < pos);
      if (!down) wrong.push(`${f} -> ${dep}`);
    }
  }
  assert.deepEqual(wrong, []);
});
