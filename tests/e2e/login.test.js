// The login page and the frame in real Chromium against the real executable:
// log in through the page, reload and stay logged in, log out. The page must
// run under the panel's content security policy without a single violation
// and without inline style attributes.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const https = require('node:https');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const EXE = process.env.PANEL_EXE || path.resolve(__dirname, '../../build/redazedivu');
const CHROMIUM = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, 'artifacts');
const PASSWORD = 'e2e-geheim-123';

let root, env, serve, base, context, serveLog = '';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function health(url) {
  return new Promise((resolve) => {
    const req = https.get(url + '/api/health', { rejectUnauthorized: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.setTimeout(2000, () => { req.destroy(); resolve(false); });
  });
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-e2e-'));
  env = { ...process.env, PANEL_DRYRUN: '1', PANEL_VENDOR_URL: 'http://127.0.0.1:9' };
  for (const d of ['etc', 'data', 'log', 'run', 'srv', 'opt']) {
    fs.mkdirSync(path.join(root, d));
    env['PANEL_' + d.toUpperCase()] = path.join(root, d);
  }
  const port = await freePort();
  env.PANEL_LISTEN = '127.0.0.1:' + port;
  base = 'https://127.0.0.1:' + port;
  execFileSync(EXE, ['admin', 'passwd', 'admin', PASSWORD], { env, stdio: 'pipe' });
  serve = spawn(EXE, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  serve.stdout.on('data', (b) => { serveLog += b; });
  serve.stderr.on('data', (b) => { serveLog += b; });
  let up = false;
  for (let i = 0; i < 200 && !up && serve.exitCode === null; i++) {
    up = await health(base);
    if (!up) await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(up, 'serve did not answer:\n' + serveLog);
  context = await chromium.launchPersistentContext(path.join(root, 'browser'), {
    executablePath: CHROMIUM,
    ignoreHTTPSErrors: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  if (serve && serve.exitCode === null) serve.kill('SIGTERM');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('log in through the page, stay logged in over a reload, log out', async () => {
  const page = context.pages()[0] || (await context.newPage());
  const console = [];
  page.on('console', (m) => console.push(m.type() + ': ' + m.text()));
  page.on('pageerror', (e) => console.push('pageerror: ' + e.message));
  // Violations are reported as events as well as console lines.
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || ''));
    });
  });
  const noInlineStyles = async (where) => {
    // Chromium's form filling leaves an empty style="" on login fields; an
    // empty attribute styles nothing, so only attributes with content count.
    const styled = await page.evaluate(() =>
      Array.from(document.querySelectorAll('[style]'))
        .filter((e) => e.getAttribute('style').trim() !== '')
        .map((e) => e.outerHTML.slice(0, 300)));
    assert.deepEqual(styled, [], 'inline style attributes ' + where);
  };

  await page.goto(base + '/');
  const card = page.locator('form.login-card');
  await card.waitFor();
  assert.equal(await page.title(), 'Velmora Zuva – Anmelden');
  assert.match(await card.innerText(), /Velmora Zuva/);
  assert.match(await card.innerText(), /Version 0\.10\.2 · Stand 17/);
  assert.equal(await page.inputValue('#login-user'), 'admin');
  assert.equal(await page.getAttribute('html', 'data-accent'), 'green');
  assert.equal(await page.getAttribute('html', 'data-product'), 'game');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'login.png'), fullPage: true });
  await noInlineStyles('on the login page');

  // a wrong password shows the server's text in the error line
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
  await noInlineStyles('in the frame');
  await page.screenshot({ path: path.join(ARTIFACTS, 'frame.png') });

  await page.reload();
  await page.locator('#whoami-user').waitFor();
  assert.equal(await page.locator('#whoami-user').innerText(), 'admin');

  await page.click('#logout');
  await card.waitFor();
  await page.reload();
  await card.waitFor();
  assert.equal(await page.locator('#whoami-user').count(), 0);

  const violations = await page.evaluate(() => window.__csp);
  assert.deepEqual(violations, [], 'content security policy violations');
  const cspLines = console.filter((l) => /Content Security Policy|Refused to/i.test(l));
  assert.deepEqual(cspLines, [], 'console lines about the policy');
});
