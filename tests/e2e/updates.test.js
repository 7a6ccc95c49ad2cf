// The updates page in real Chromium against the real executable and a vendor
// server on loopback: the online check with its steps, an online install whose
// download the panel refuses, a manual upload that is refused, the update log,
// and the package check and upgrade as jobs with the reload after them.
'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { startPanel, openPage, assertClean, shoot, login, hasRoute } = require('./helpers');

const STEPS = [
  { type: 'update', version: '0.10.3', level: 18, requires: 17, notes: '- Konsole schneller\n- Kleinere Fehler behoben', url: '/download/update-18.zip', file: 'update-18.zip', sha256: '', size: 120 },
  { type: 'update', version: '0.11.0', level: 19, requires: 18, notes: '- Neue Statistik', url: '/download/update-19.zip', file: 'update-19.zip', sha256: '', size: 120 },
];

function startVendor() {
  const v = { offline: false, asked: [] };
  v.server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    v.asked.push(u.pathname + u.search);
    if (u.pathname === '/api/v1/updates') {
      if (v.offline) { res.writeHead(500); res.end(); return; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ latest: STEPS[1], steps: STEPS, checked: new Date().toISOString() }));
      return;
    }
    if (u.pathname.startsWith('/download/')) {
      res.writeHead(200, { 'Content-Type': 'application/zip' });
      res.end('das ist kein Paket');
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"unbekannt"}');
  });
  return new Promise((resolve) => v.server.listen(0, '127.0.0.1', () => resolve(v)));
}

let p, vendor, page, missing = '', noUpload = '';
before(async () => {
  vendor = await startVendor();
  p = await startPanel({ vendor: 'http://127.0.0.1:' + vendor.server.address().port });
  page = await openPage(p);
  await login(page, p.base);
  if (!(await hasRoute(page, p.base, 'GET', '/api/updates'))) missing = 'update routes not in this build';
  else if (!(await hasRoute(page, p.base, 'POST', '/api/updates/upload'))) noUpload = 'upload route not in this build';
});
after(async () => {
  if (p) await p.stop();
  if (vendor) vendor.server.close();
});
afterEach(() => { if (page) page.problems.length = 0; });

const dialog = () => page.locator('#modal[open]');

test('panel updates: online check with two steps, an online install refused, the update log', async (t) => {
  if (missing) return t.skip(missing);
  await page.goto(p.base + '/#/updates');
  await page.locator('#upd-check').waitFor();
  assert.match(await page.locator('#upd').innerText(), /Installiert: Version 0\.10\.2 · Stand 17/);
  assert.match(await page.locator('#upd-manual').textContent(), /update-18\.zip/);
  await page.click('#upd-check');
  await page.locator('#upd-badge', { hasText: 'Update verfügbar' }).waitFor();
  assert.ok(vendor.asked.some((a) => a === '/api/v1/updates?level=17&product=redazedivu&version=0.10.2'), vendor.asked.join(' '));
  assert.match(await page.locator('.upd-latest').innerText(), /Version 0\.11\.0 \(Stand 19\) – wird in 2 Schritten installiert/);
  assert.equal(await page.locator('details.upd-step').count(), 2);
  assert.equal(await page.locator('details.upd-step[open]').count(), 0, 'notes folded with more than one step');
  await page.locator('details.upd-step summary').first().click();
  await page.locator('.upd-notes', { hasText: 'Konsole schneller' }).waitFor();
  await shoot(page, 'updates', { full: true });

  await page.click('#upd-install');
  assert.match(await dialog().innerText(), /Version 0\.11\.0 \(Stand 19\)[\s\S]*in 2 Schritten/);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/updates/online-install'));
  await page.click('#confirm-ok');
  const res = await reply;
  assert.equal(res.status(), 400);
  const text = (await res.json()).error;
  assert.ok(text && text.length > 5, 'a German refusal');
  await page.locator('.toast.bad', { hasText: text }).waitFor();
  assert.equal(await page.locator('#modal[open]').count(), 0, 'no wait dialog after a refusal');

  await page.locator('#upd-logbox summary').click();
  await page.locator('#upd-log', { hasText: 'Noch keine Panel-Updates eingespielt.' }).waitFor();
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/updates\/online-install$/]);
});

test('panel updates: a manual upload that is no package is refused in the form', async (t) => {
  if (missing || noUpload) return t.skip(missing || noUpload);
  await page.goto(p.base + '/#/updates');
  await page.locator('#upd-manual summary').click();
  await page.click('#upd-upload');
  await page.locator('#upd-err', { hasText: 'Bitte zuerst eine .zip-Datei wählen.' }).waitFor();
  const file = path.join(p.root, 'update-18.zip');
  fs.writeFileSync(file, 'kein zip');
  await page.setInputFiles('#upd-file', file);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/updates/upload'));
  await page.click('#upd-upload');
  const res = await reply;
  assert.equal(res.status(), 400);
  await page.locator('#upd-err', { hasText: (await res.json()).error }).waitFor();
  await shoot(page, 'updates-upload-refused');
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/updates\/upload$/]);
});

test('operating-system packages: check and upgrade as jobs, the page reloads after them', async (t) => {
  if (missing) return t.skip(missing);
  await page.goto(p.base + '/#/updates');
  await page.locator('#apt-check').waitFor();
  assert.equal(await page.locator('#apt-upgrade').isDisabled(), true, 'nothing to upgrade before a check');
  await page.click('#apt-check');
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor();
  await shoot(page, 'updates-apt-job');
  await page.keyboard.press('Escape');
  // 3.5 seconds after the job the page shows the packages of the check
  await page.locator('#upd td', { hasText: 'openssl' }).waitFor({ timeout: 15000 });
  assert.match(await page.locator('#upd tr', { hasText: 'openssl' }).innerText(), /Sicherheit/);
  assert.equal(await page.locator('#apt-upgrade').isDisabled(), false);
  await page.click('#apt-upgrade');
  assert.match(await dialog().innerText(), /2 Pakete werden aktualisiert/);
  await page.click('#confirm-ok');
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor();
  await page.keyboard.press('Escape');
  await shoot(page, 'updates-apt', { full: true });
  await assertClean(page);
});

test('an unreachable update server shows in the badge and the card', async (t) => {
  if (missing) return t.skip(missing);
  vendor.offline = true;
  await page.goto(p.base + '/#/updates');
  await page.locator('#upd-check').waitFor();
  await page.click('#upd-check');
  await page.locator('#upd-badge', { hasText: 'Update-Server nicht erreichbar' }).waitFor();
  await page.locator('#upd .note.bad', { hasText: 'Update-Server antwortet mit Status 500' }).waitFor();
  await shoot(page, 'updates-offline');
  vendor.offline = false;
  await assertClean(page);
});
