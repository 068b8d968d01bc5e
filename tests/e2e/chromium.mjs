// The flags every headless chromium of the browser tests and the page benchmark gets:
// no sandbox (root in CI), no GPU, and none of the background connections a closed
// network refuses.
export const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
