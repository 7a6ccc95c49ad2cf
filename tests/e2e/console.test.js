// The live console in real Chromium against the real executable (agent and
// web panel in test mode): the agent follows the log file in the panel's
// server folder, the page shows new lines as they are written, keeps the
// reader's selection and scroll position, colours the game's codes without
// ever making markup of log text, echoes commands and keeps their history;
// the stream resumes with Last-Event-ID and ends with its session.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const { startPanel, openPage, assertClean, shoot, login, waitFor, sleep, PASSWORD } = require('./helpers');

const ID = 'c0ffee';
let p, page, logFile;

before(async () => {
  p = await startPanel({
    seed: (st) => {
      st.servers = [{ id: ID, name: 'Konsole', game: 'paper', version: '1.21.4', port: 25565, ram: 2048,
        created: '2026-12-01T10:00:00Z' }];
    },
  });
  const dir = path.join(p.root, 'srv', 'servers', ID, 'logs');
  fs.mkdirSync(dir, { recursive: true });
  logFile = path.join(dir, 'latest.log');
  let text = '';
  for (let i = 1; i <= 60; i++) text += `[10:00:${String(i % 60).padStart(2, '0')}] [Server thread/INFO]: Zeile ${i}\n`;
  fs.writeFileSync(logFile, text);
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => { if (p) await p.stop(); });

const logText = () => page.locator('#sv-log').innerText();

// Appends a line and returns how long the page took to show it (ms).
async function writeAndTime(line) {
  await page.evaluate((want) => {
    window.__seen = new Promise((resolve) => {
      const log = document.querySelector('#sv-log');
      const obs = new MutationObserver(() => {
        if (log.textContent.includes(want)) { obs.disconnect(); resolve(Date.now()); }
      });
      obs.observe(log, { childList: true, subtree: true, characterData: true });
    });
  }, line);
  const t0 = Date.now();
  fs.appendFileSync(logFile, line + '\n');
  const seen = await page.evaluate(() => Promise.race([window.__seen, new Promise((r) => setTimeout(() => r(0), 5000))]));
  assert.ok(seen > 0, 'the line did not appear: ' + line);
  return seen - t0;
}

test('new log lines appear as they are written, across rotation', async () => {
  await page.goto(p.base + '/#/server/' + ID);
  await page.locator('#sv-log', { hasText: 'Zeile 60' }).waitFor();
  assert.equal(await page.title(), 'Velmora Zuva – Konsole', 'the tab names the server');
  const delays = [];
  for (let i = 0; i < 10; i++) delays.push(await writeAndTime('[10:01:00] [Server thread/INFO]: live ' + i));
  delays.sort((a, b) => a - b);
  console.log(`# write to page: median ${delays[5]} ms, max ${delays[9]} ms`);
  // the server rotates its log: renamed, a new file begun
  fs.appendFileSync(logFile, 'vor der Rotation\n');
  fs.renameSync(logFile, logFile.replace('latest.log', '2026-12-01-1.log'));
  fs.writeFileSync(logFile, 'nach der Rotation\n');
  await page.locator('#sv-log', { hasText: 'nach der Rotation' }).waitFor();
  assert.match(await logText(), /vor der Rotation\s+nach der Rotation/);
  await assertClean(page);
});

test('colours of § and ANSI codes as classes; log text never becomes markup', async () => {
  fs.appendFileSync(logFile, '§cRot §lfett§r normal \u001b[32mgrün\u001b[0m <img src=x onerror="window.__xss=1"> &amp;\n');
  await page.locator('#sv-log', { hasText: 'grün' }).waitFor();
  const line = page.locator('#sv-log .cl').last();
  assert.equal(await line.innerText(), 'Rot fett normal grün <img src=x onerror="window.__xss=1"> &amp;');
  assert.equal(await line.locator('span.mc-c', { hasText: 'Rot' }).count(), 1);
  assert.equal(await line.locator('span.mc-c.mc-bold', { hasText: 'fett' }).count(), 1);
  assert.equal(await line.locator('span.mc-2', { hasText: 'grün' }).count(), 1);
  assert.equal(await page.locator('#sv-log img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await shoot(page, 'console-live');
});

test('selection and scroll position survive new lines; at the bottom the console follows', async () => {
  const log = page.locator('#sv-log');
  // select the text of an early line
  const selected = await page.evaluate(() => {
    const line = document.querySelectorAll('#sv-log .cl')[5];
    const r = document.createRange();
    r.selectNodeContents(line);
    const s = window.getSelection();
    s.removeAllRanges();
    s.addRange(r);
    document.querySelector('#sv-log').scrollTop = 40;
    return s.toString();
  });
  assert.match(selected, /Zeile/);
  for (let i = 0; i < 4; i++) {
    fs.appendFileSync(logFile, 'neu ' + i + '\n');
    await log.filter({ hasText: 'neu ' + i }).waitFor();
  }
  await sleep(300);
  assert.equal(await page.evaluate(() => window.getSelection().toString()), selected, 'the selection is kept');
  assert.equal(await log.evaluate((el) => el.scrollTop), 40, 'the reader stays where they were');
  // scrolled to the bottom, the console follows the next line
  await log.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  fs.appendFileSync(logFile, 'ganz unten\n');
  await log.filter({ hasText: 'ganz unten' }).waitFor();
  await sleep(100);
  assert.ok(await log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 30));
});

test('a command is echoed, sent once for a double click, and kept in the history', async () => {
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/game/servers/' + ID + '/command')) sent.push(r.postData()); });
  const input = page.getByLabel('Befehl', { exact: true });
  await input.fill('say Hallo');
  await page.locator('#sv-cmd-send').dblclick();
  await page.locator('#sv-log .cl.echo', { hasText: '> say Hallo' }).waitFor();
  await waitFor('the command at the agent', () => p.logs.agent.includes('[test] Konsole ' + ID + ': say Hallo'));
  await sleep(300);
  assert.equal(sent.length, 1, 'one request for a double click');
  await input.fill('list');
  await input.press('Enter');
  await page.locator('#sv-log .cl.echo', { hasText: '> list' }).waitFor();
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'list');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'say Hallo');
  await input.press('ArrowDown');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), '');
  await assertClean(page);
});

// A plain HTTPS client of the stream: events with their ids.
function openStream(cookie, lastID) {
  const headers = { Cookie: cookie, Accept: 'text/event-stream' };
  if (lastID) headers['Last-Event-ID'] = lastID;
  return new Promise((resolve, reject) => {
    const req = https.get(p.base + '/api/game/servers/' + ID + '/console', { rejectUnauthorized: false, headers }, (res) => {
      const s = { res, req, events: [], buf: '' };
      res.setEncoding('utf8');
      res.on('data', (d) => {
        s.buf += d;
        let i;
        while ((i = s.buf.indexOf('\n\n')) >= 0) {
          const block = s.buf.slice(0, i);
          s.buf = s.buf.slice(i + 2);
          const ev = { event: 'message' };
          for (const l of block.split('\n')) {
            const m = /^(id|event|data): (.*)$/.exec(l);
            if (m) ev[m[1]] = m[2];
          }
          if (ev.data) s.events.push(ev);
        }
      });
      resolve(s);
    });
    req.on('error', reject);
  });
}

async function sessionCookie() {
  const res = await fetch(p.base + '/api/login', {
    method: 'POST', headers: { 'X-Requested-With': 'panel', 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: 'admin', password: PASSWORD }),
  }).catch(() => null);
  if (res) return res.headers.get('set-cookie').split(';')[0];
  // node's fetch refuses the self-signed certificate: log in through https
  return new Promise((resolve, reject) => {
    const req = https.request(p.base + '/api/login', { method: 'POST', rejectUnauthorized: false,
      headers: { 'X-Requested-With': 'panel', 'Content-Type': 'application/json' } }, (r) => {
      r.resume();
      resolve(r.headers['set-cookie'][0].split(';')[0]);
    });
    req.on('error', reject);
    req.end(JSON.stringify({ user: 'admin', password: PASSWORD }));
  });
}

test('a reconnect with Last-Event-ID gets only what it missed; the stream ends with its session', async () => {
  const cookie = await sessionCookie();
  const a = await openStream(cookie);
  assert.equal(a.res.statusCode, 200);
  assert.match(a.res.headers['content-type'], /^text\/event-stream/);
  await waitFor('the first event', () => a.events.length > 0);
  const first = JSON.parse(a.events[0].data);
  assert.equal(first.reset, true);
  const lastID = a.events[a.events.length - 1].id;
  a.req.destroy();
  fs.appendFileSync(logFile, 'verpasst 1\nverpasst 2\n');
  await sleep(500);
  const b = await openStream(cookie, lastID);
  await waitFor('the missed lines', () => b.events.some((e) => e.data.includes('verpasst 2')));
  const missed = b.events.map((e) => JSON.parse(e.data));
  assert.ok(missed.every((e) => !e.reset), 'no reset on a resume');
  assert.equal(missed.map((e) => e.text).join('\n'), 'verpasst 1\nverpasst 2');

  // a session holds only a few streams
  const more = [];
  for (let i = 0; i < 3; i++) more.push(await openStream(cookie));
  const refused = await openStream(cookie);
  assert.equal(refused.res.statusCode, 429);
  for (const s of more.concat([refused])) s.req.destroy();

  // logout ends the stream within a moment
  const ended = new Promise((resolve) => b.res.on('end', resolve));
  await new Promise((resolve, reject) => {
    const req = https.request(p.base + '/api/logout', { method: 'POST', rejectUnauthorized: false,
      headers: { 'X-Requested-With': 'panel', Cookie: cookie } }, (r) => { r.resume(); r.on('end', resolve); });
    req.on('error', reject);
    req.end();
  });
  await Promise.race([ended, sleep(5000).then(() => { throw new Error('the stream did not end'); })]);
  assert.ok(b.events.some((e) => e.event === 'end'));
});
