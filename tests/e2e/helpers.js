// Shared set-up of the browser tests: the real executable (agent and web
// panel in test mode, own directories, free port), an optional fake vendor
// server on loopback, Chromium through playwright-core, and the checks every
// page must pass (no console error, no policy violation, no inline style).
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const https = require('node:https');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const EXE = process.env.PANEL_EXE || path.resolve(__dirname, '../../build/redazedivu');
const CHROMIUM = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, 'artifacts');
const PASSWORD = 'e2e-geheim-123';
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// A vendor server on loopback: the image list and the pictures.
// A 1×1 PNG stands for every picture.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
function startVendor(images) {
  const srv = http.createServer((req, res) => {
    if (req.url === '/api/v1/images') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ images }));
      return;
    }
    const m = /^\/images\/([0-9a-f]{16})\/bild$/.exec(req.url);
    if (m) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(PNG);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// Starts agent and web panel; opts.agent false leaves the agent out,
// opts.vendor is the vendor base URL (default: a closed port), opts.env
// further environment entries, opts.seed(state) changes the state file
// before the panel starts.
async function startPanel(opts = {}) {
  const p = { logs: { agent: '', serve: '' }, procs: {} };
  p.root = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-e2e-'));
  p.env = { ...process.env, PANEL_DRYRUN: '1', PANEL_VENDOR_URL: opts.vendor || 'http://127.0.0.1:9', ...(opts.env || {}) };
  for (const d of ['etc', 'data', 'log', 'run', 'srv', 'opt']) {
    fs.mkdirSync(path.join(p.root, d));
    p.env['PANEL_' + d.toUpperCase()] = path.join(p.root, d);
  }
  const port = await freePort();
  p.env.PANEL_LISTEN = '127.0.0.1:' + port;
  p.base = 'https://127.0.0.1:' + port;
  execFileSync(EXE, ['admin', 'passwd', 'admin', PASSWORD], { env: p.env, stdio: 'pipe' });
  if (opts.seed) {
    // stored records as the panel's loops would leave them (news and the like)
    const file = path.join(p.root, 'data', 'store.json');
    const st = JSON.parse(fs.readFileSync(file, 'utf8'));
    opts.seed(st);
    fs.writeFileSync(file, JSON.stringify(st));
  }
  p.startAgent = async () => {
    const a = spawn(EXE, ['agent'], { env: p.env, stdio: ['ignore', 'pipe', 'pipe'] });
    a.stdout.on('data', (b) => { p.logs.agent += b; });
    a.stderr.on('data', (b) => { p.logs.agent += b; });
    p.procs.agent = a;
    const sock = path.join(p.root, 'run');
    await waitFor('the agent socket', () => fs.readdirSync(sock).some((f) => f.endsWith('.sock')), 5000);
  };
  p.stopAgent = async () => {
    const a = p.procs.agent;
    if (!a || a.exitCode !== null) return;
    const gone = new Promise((r) => a.once('exit', r));
    a.kill('SIGTERM');
    await gone;
    for (const f of fs.readdirSync(path.join(p.root, 'run'))) {
      if (f.endsWith('.sock')) fs.rmSync(path.join(p.root, 'run', f), { force: true });
    }
  };
  if (opts.agent !== false) await p.startAgent();
  const serve = spawn(EXE, ['serve'], { env: p.env, stdio: ['ignore', 'pipe', 'pipe'] });
  serve.stdout.on('data', (b) => { p.logs.serve += b; });
  serve.stderr.on('data', (b) => { p.logs.serve += b; });
  p.procs.serve = serve;
  let up = false;
  for (let i = 0; i < 200 && !up && serve.exitCode === null; i++) {
    up = await health(p.base);
    if (!up) await sleep(50);
  }
  assert.ok(up, 'serve did not answer:\n' + p.logs.serve);
  p.context = await chromium.launchPersistentContext(path.join(p.root, 'browser'), {
    executablePath: CHROMIUM,
    ignoreHTTPSErrors: true,
    viewport: DESKTOP,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  p.stop = async () => {
    if (p.context) await p.context.close();
    for (const c of Object.values(p.procs)) if (c.exitCode === null) c.kill('SIGTERM');
    fs.rmSync(p.root, { recursive: true, force: true });
  };
  return p;
}

// A page that records console errors, page errors and policy violations.
async function openPage(p) {
  const page = p.context.pages()[0] || (await p.context.newPage());
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy|Refused to/i.test(m.text())) {
      page.problems.push(m.type() + ': ' + m.text() + ' @ ' + ((m.location() && m.location().url) || ''));
    }
  });
  page.on('pageerror', (e) => page.problems.push('pageerror: ' + e.message));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || ''));
    });
  });
  return page;
}

// Chromium reports every failed request as a console error. Expected ones:
// the session check of a logged-out start, and the optional login picture of
// a vendor server that is not there. Tests add the failures they provoke.
const EXPECTED = [
  /^error: Failed to load resource: the server responded with a status of 401 .* @ https:\/\/[^/]+\/api\/me$/,
  /^error: Failed to load resource: the server responded with a status of (404|502) .* @ https:\/\/[^/]+\/api\/branding\/login-bg\?t=\d+$/,
];

async function assertClean(page, allowed = []) {
  const violations = await page.evaluate(() => window.__csp || []);
  assert.deepEqual(violations, [], 'content security policy violations');
  const problems = page.problems.filter((l) => !EXPECTED.concat(allowed).some((re) => re.test(l)));
  page.problems.length = 0; // the next check of the same page starts afresh
  assert.deepEqual(problems, [], 'console errors');
  // Chromium's form filling may leave an empty style=""; only content counts.
  const styled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('[style]'))
      .filter((e) => e.getAttribute('style').trim() !== '')
      .map((e) => e.outerHTML.slice(0, 200)));
  assert.deepEqual(styled, [], 'inline style attributes');
  // every button, field and choice has a name for screen readers
  const unnamed = await page.evaluate(() =>
    Array.from(document.querySelectorAll('button, input:not([type=hidden]), select, textarea'))
      .filter((e) => {
        if (e.getAttribute('aria-label') || e.getAttribute('aria-labelledby') || e.getAttribute('title')) return false;
        if (e.tagName === 'BUTTON') return e.textContent.trim() === '';
        return !(e.labels && e.labels.length);
      })
      .map((e) => e.outerHTML.slice(0, 200)));
  assert.deepEqual(unnamed, [], 'buttons and fields without a name');
}

// Saves the page at desktop and phone size as artifacts/<name>-desktop.png
// and <name>-phone.png, and returns to the desktop size.
async function shoot(page, name, opts = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.setViewportSize(DESKTOP);
  await page.screenshot({ path: path.join(ARTIFACTS, name + '-desktop.png'), fullPage: !!opts.full });
  await page.setViewportSize(PHONE);
  await sleep(300); // pages that redraw for the new width (charts) have done so
  await page.screenshot({ path: path.join(ARTIFACTS, name + '-phone.png'), fullPage: !!opts.full });
  await page.setViewportSize(DESKTOP);
}

async function login(page, base) {
  await page.goto(base + '/');
  await page.locator('form.login-card').waitFor();
  await page.fill('#login-pass', PASSWORD);
  await page.click('#login-submit');
  await page.locator('#whoami-user').waitFor();
}

// Whether the focused element lies inside the element matching sel.
function focusInside(page, sel) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return !!el && el.contains(document.activeElement) && document.activeElement !== document.body;
  }, sel);
}

// Makes the page's requests of one API path (and method) fail with status
// and German text, as the panel answers when the agent or vendor fails.
// Returns the console line Chromium writes for it, for assertClean.
async function failRoute(page, pathname, status, text, method) {
  await page.route((u) => u.pathname === pathname, (r) => {
    if (method && r.request().method() !== method) return r.fallback();
    return r.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ error: text }) });
  });
  return new RegExp('status of ' + status + ' .* @ https://[^/]+' + pathname.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\?.*)?$');
}

// Whether this build answers an API route itself (a JSON reply): routes of
// work that lands separately are tested once they are there. The page must be
// logged in.
async function hasRoute(page, base, method, pathname) {
  const res = await page.request.fetch(base + pathname, { method, headers: { 'X-Requested-With': 'panel' }, data: method === 'GET' ? undefined : {} });
  return res.status() !== 404 && res.status() !== 405 && /^application\/json/.test(res.headers()['content-type'] || '');
}

module.exports = { hasRoute, failRoute, startPanel, startVendor, openPage, assertClean, shoot, login, focusInside, waitFor, sleep, PASSWORD, ARTIFACTS, DESKTOP, PHONE };
