// The login page and the frame in real Chromium against the real executable:
// log in through the page, reload and stay logged in, log out. The page must
// run under the panel's content security policy without a single violation
// and without inline style attributes.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startPanel, openPage, assertClean, shoot, PASSWORD, ARTIFACTS } = require('./helpers');

let p;
before(async () => { p = await startPanel({ agent: false }); });
after(async () => { if (p) await p.stop(); });

test('log in through the page, stay logged in over a reload, log out', async () => {
  const page = await openPage(p);
  await page.goto(p.base + '/');
  const card = page.locator('form.login-card');
  await card.waitFor();
  assert.equal(await page.title(), 'Velmora Zuva – Anmelden');
  assert.match(await card.innerText(), /Velmora Zuva/);
  assert.match(await card.innerText(), /Version 0\.10\.2 · Stand 17/);
  assert.equal(await page.inputValue('#login-user'), 'admin');
  assert.equal(await page.getAttribute('html', 'data-accent'), 'green');
  assert.equal(await page.getAttribute('html', 'data-product'), 'game');
  // the password field has the focus, every field its label
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-pass');
  assert.equal(await page.locator('label:has(#login-user)').innerText(), 'Benutzer');
  await shoot(page, 'login');
  await assertClean(page);

  // a wrong password shows the server's text in the error line; the
  // browser reports the 401 itself as a failed resource
  await page.fill('#login-pass', 'falsch-falsch');
  await page.click('#login-submit');
  await page.locator('#login-error', { hasText: 'Benutzername oder Passwort falsch' }).waitFor();

  await page.fill('#login-pass', PASSWORD);
  await page.click('#login-submit');
  const who = page.locator('#whoami-user');
  await who.waitFor();
  assert.equal(await who.innerText(), 'admin');
  assert.ok(await page.locator('#logout', { hasText: 'Abmelden' }).isVisible());
  assert.match(page.url(), /#\/dashboard$/);
  assert.equal(await page.title(), 'Velmora Zuva – Dashboard');
  // the navigation of the frame with the product's group
  const nav = await page.locator('nav.nav').innerText();
  assert.deepEqual(nav.split('\n').map((s) => s.trim()).filter(Boolean),
    ['ÜBERSICHT', 'Dashboard', 'Neuigkeiten', 'GAMESERVER', 'Gameserver', 'Images', 'Java', 'SYSTEM', 'Einstellungen', 'Support', 'Konto']);
  await shoot(page, 'frame');
  // an unknown view shows the dashboard
  await page.goto(p.base + '/#/gibtesnicht');
  await page.locator('h1', { hasText: 'Dashboard' }).waitFor();

  // a page served for a nested path still loads its scripts and styles
  await page.goto(p.base + '/servers/abc#/dashboard');
  await page.locator('#whoami-user').waitFor();

  await page.reload();
  await page.locator('#whoami-user').waitFor();
  assert.equal(await page.locator('#whoami-user').innerText(), 'admin');

  await page.click('#logout');
  await card.waitFor();
  assert.equal(await page.locator('#act').count(), 0, 'activity window gone after logout');
  await page.reload();
  await card.waitFor();
  assert.equal(await page.locator('#whoami-user').count(), 0);
  await assertClean(page, [/status of 401 .* @ https:\/\/[^/]+\/api\/login$/]);
});

test('first load: compressed files, bytes over the wire, time to the logged-in frame', async () => {
  const page = await openPage(p);
  const login = await page.request.post(p.base + '/api/login', {
    headers: { 'X-Requested-With': 'panel' }, data: { user: 'admin', password: PASSWORD },
  });
  assert.equal(login.status(), 200);
  const cdp = await p.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const sizes = new Map(), encodings = new Map();
  cdp.on('Network.responseReceived', (e) => {
    const h = e.response.headers;
    encodings.set(e.requestId, [new URL(e.response.url).pathname, h['content-encoding'] || h['Content-Encoding'] || '']);
  });
  cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
  const t0 = Date.now();
  await page.goto(p.base + '/#/dashboard');
  await page.locator('#whoami-user').waitFor();
  const ms = Date.now() - t0;
  await page.waitForLoadState('networkidle');
  let bytes = 0;
  const files = [];
  for (const [id, [file, enc]] of encodings) {
    bytes += sizes.get(id) || 0;
    files.push({ file, bytes: sizes.get(id) || 0, encoding: enc });
  }
  // every script and style sheet of a real size arrives compressed
  for (const f of files) {
    if (/\.(js|css)$/.test(f.file) && f.bytes > 600) assert.equal(f.encoding, 'gzip', f.file);
  }
  assert.ok(files.some((f) => f.file === '/core.js'));
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, 'first-load.json'), JSON.stringify({ ms, bytes, files }, null, 2));
  console.log(`# first load: ${files.length} requests, ${bytes} bytes over the wire (headers included), logged-in frame after ${ms} ms`);
  await cdp.detach();
  await assertClean(page);
});

test('an ended session shows the login page at the next poll, and polling stops', async () => {
  const page = await openPage(p);
  const res = await page.request.post(p.base + '/api/login', {
    headers: { 'X-Requested-With': 'panel' }, data: { user: 'admin', password: PASSWORD },
  });
  assert.equal(res.status(), 200);
  await page.goto(p.base + '/#/dashboard');
  await page.locator('#whoami-user').waitFor();
  await page.click('#act-btn'); // an open panel polls every 3 seconds
  await page.locator('#act-panel').waitFor();
  let feeds = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/activity/feed')) feeds++; });
  await page.request.post(p.base + '/api/logout', { headers: { 'X-Requested-With': 'panel' } });
  await page.locator('form.login-card').waitFor({ timeout: 8000 });
  assert.equal(await page.locator('#act').count(), 0, 'activity window removed');
  const after = feeds;
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(feeds, after, 'no polling on the login page');
  await shoot(page, 'session-ended');
  await assertClean(page, [/status of 401 .* @ https:\/\/[^/]+\/api\/activity\/feed$/]);
});

test('the login page shows a cached login picture as its background', async () => {
  const dir = path.join(p.root, 'data', 'branding');
  fs.mkdirSync(dir, { recursive: true, mode: 0o750 });
  // a 1×1 PNG under a picture id, as the news loop stores it
  fs.writeFileSync(path.join(dir, '00000000000000a1'), Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
  try {
    await p.context.clearCookies();
    const page = await openPage(p);
    await page.goto(p.base + '/');
    await page.locator('form.login-card').waitFor();
    await page.waitForFunction(() => document.body.classList.contains('has-bg'));
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
    assert.match(bg, /\/api\/branding\/login-bg\?t=\d+/);
    await assertClean(page);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
