// Crash loops and notifications in real Chromium against the real executable
// (agent and web panel in test mode): a server the agent's journal holds in a
// crash loop (card in the list, on its page and on the dashboard; "Starten"
// clears it; the activity entry), and the page "Benachrichtigungen" with a
// webhook receiver on loopback (test message, write-only address, delivery
// log) and a mail server that is not there.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startPanel, openPage, assertClean, shoot, login, waitFor } = require('./helpers');

const ID = '3fa91c';
const EPOCH = 'e2e0000000000001';
const LOG = '[07:25:08] [main/INFO]: Loading libraries\n[07:25:09] [main/ERROR]: Fehler: Welt kaputt\n' +
  'java.lang.IllegalStateException: Welt kaputt <b>\n\tat Main.main(Main.java:1)\n';

let p, page, hook;
const received = [];

before(async () => {
  hook = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ url: req.url, auth: req.headers.authorization || '', body });
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((r) => hook.listen(0, '127.0.0.1', r));
  p = await startPanel({
    agent: false,
    seed: (st) => {
      st.servers = [{ id: ID, name: 'Insel', game: 'paper', version: '1.20.4', port: 25570, ram: 2048,
        created: '2026-12-16T10:00:00Z' }];
    },
  });
  // The agent's journal as it stands after a crash loop, and the panel's
  // reader at its start, so the panel reads the loop as new.
  const loop = { time: '2026-12-17T07:25:10Z', cause: 'beendet mit Exit-Code 1', log: LOG };
  fs.writeFileSync(path.join(p.root, 'log', 'game-events.json'), JSON.stringify({
    epoch: EPOCH, next: 2,
    events: [{ seq: 1, time: loop.time, id: ID, kind: 'crashloop', cause: loop.cause, log: LOG }],
    units: { [ID]: { last_exit: 1, last_cause: loop.cause, loop } },
  }));
  fs.writeFileSync(path.join(p.root, 'data', 'notify.json'), JSON.stringify({ cursors: { 'gs.events': EPOCH + '/0' } }));
  await p.startAgent();
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => {
  if (p) await p.stop();
  if (hook) hook.close();
});

test('a crash loop: list card, server page with cause and log, dashboard, activity, Starten clears it', async () => {
  await page.goto(p.base + '/#/servers');
  const card = page.locator('.gs-card[data-id="' + ID + '"]');
  await card.locator('.badge', { hasText: 'Absturzschleife' }).waitFor();
  assert.match(await card.locator('.gs-loop').innerText(), /Nach wiederholten Abstürzen gestoppt \(17\.12\.2026, \d\d:25(?: [^)]+)?\): beendet mit Exit-Code 1/);
  assert.equal(await card.locator('button[data-op="start"]').count(), 1);
  await shoot(page, 'crashloop-list');
  await assertClean(page);

  await page.goto(p.base + '/#/server/' + ID);
  const loopCard = page.locator('#sv-loop');
  await loopCard.locator('.gs-loop-log').waitFor();
  assert.equal(await page.locator('#sv-badge').innerText(), 'Absturzschleife');
  assert.match(await loopCard.innerText(), /Ursache\s+beendet mit Exit-Code 1/);
  // the log is text, never markup
  assert.equal((await loopCard.locator('.gs-loop-log').innerText()).trim(), LOG.trim());
  assert.equal(await loopCard.locator('b').count(), 0);
  await shoot(page, 'crashloop-card', { full: true });
  await assertClean(page);

  await page.goto(p.base + '/#/dashboard');
  await page.locator('.gs-loop-line').waitFor();
  assert.match(await page.locator('.gs-loop-line').innerText(), /Insel\s*Absturzschleife/);

  // the panel's reader took the journal's entry into the activity
  await waitFor('the activity entry', async () => {
    const r = await page.request.get(p.base + '/api/activity');
    const list = await r.json();
    return list.some((a) => a.user === 'system' && a.text === 'Gameserver „Insel“ in Absturzschleife gestoppt: beendet mit Exit-Code 1');
  }, 15000);

  await page.goto(p.base + '/#/server/' + ID);
  await page.locator('#sv-start').click();
  await waitFor('the loop cleared', async () => (await page.locator('#sv-badge').innerText()) === 'läuft', 10000);
  assert.ok(await page.locator('#sv-loop').isHidden());
  await assertClean(page);
});

test('Benachrichtigungen: webhook with test message, write-only address, mail failure shown, delivery log', async () => {
  await page.goto(p.base + '/#/tools');
  await page.locator('a.tile[href="#/tools/notify"]').click();
  await page.locator('#nt-form').waitFor();
  assert.equal(await page.locator('.nt-event').count(), 7);
  assert.equal(await page.locator('#nt-nohooks').innerText(), 'Noch kein Webhook.');

  await page.click('#nt-add');
  const row = page.locator('.nt-hook').first();
  await row.locator('.nt-name').fill('Bereitschaft');
  const secretURL = 'http://127.0.0.1:' + hook.address().port + '/hooks/GEHEIM-TOKEN';
  await row.locator('.nt-url').fill(secretURL);
  await row.locator('.nt-token').fill('bearer-geheim');
  // crashes that systemd restarted: off
  await page.locator('.nt-event[data-key="crash"]').uncheck();
  await page.locator('.nt-hook .nt-test').click();
  await waitFor('the test result', async () => /Testnachricht gesendet/.test(await page.locator('.nt-hook .nt-result').innerText()), 10000);
  assert.equal(received.length, 1);
  assert.equal(received[0].url, '/hooks/GEHEIM-TOKEN');
  assert.equal(received[0].auth, 'Bearer bearer-geheim');
  const body = JSON.parse(received[0].body);
  assert.equal(body.event, 'test');
  assert.match(body.text, /^Ereignis: Testnachricht\nZeit: /);

  // the stored address never comes back to the browser
  const cfg = await (await page.request.get(p.base + '/api/notifications')).text();
  assert.ok(!cfg.includes('GEHEIM') && !cfg.includes('bearer-geheim'), cfg);
  assert.equal(await page.locator('.nt-hook .nt-url').inputValue(), '');
  assert.match(await page.locator('.nt-hook .nt-url').getAttribute('placeholder'), /^gespeichert \(http:\/\/127\.0\.0\.1\/…\)/);
  assert.equal(await page.locator('.nt-event[data-key="crash"]').isChecked(), false);

  // e-mail to a port nobody listens on: the failure is shown with its cause
  await page.locator('#nt-mail-on').check();
  await page.fill('#nt-host', '127.0.0.1');
  await page.fill('#nt-port', '1');
  await page.selectOption('#nt-security', 'none');
  await page.fill('#nt-from', 'panel@example.com');
  await page.fill('#nt-to', 'admin@example.com\nops@example.org');
  await page.click('#nt-mail-test');
  await waitFor('the mail result', async () => /fehlgeschlagen/.test(await page.locator('#nt-mail-result').innerText()), 15000);
  assert.match(await page.locator('#nt-mail-result').innerText(), /E-Mail über 127\.0\.0\.1:1 fehlgeschlagen: Der Server nimmt keine Verbindung an/);

  // a clear-text mail server elsewhere is refused with the reason
  await page.fill('#nt-host', 'mail.example.com');
  await page.click('#nt-save');
  await waitFor('the refusal', async () => /nur an einen SMTP-Server auf diesem Rechner/.test(await page.locator('#nt-err').innerText()));
  await page.fill('#nt-host', '127.0.0.1');
  await page.click('#nt-save');
  await waitFor('saved', async () => (await page.locator('#nt-err').innerText()) === '');

  // the crash-loop limit is saved with the page
  assert.equal(await page.inputValue('#nt-failures'), '3');
  assert.equal(await page.inputValue('#nt-minutes'), '5');
  await page.fill('#nt-failures', '4');
  await page.fill('#nt-minutes', '10');
  await page.click('#nt-save');
  await waitFor('the limit saved', async () => {
    const list = await (await page.request.get(p.base + '/api/activity')).json();
    return list.some((a) => a.text === 'Absturzschleife: Gameserver bleiben nach 4 Fehlstarts in 10 Minuten gestoppt');
  });

  const logText = await waitFor('the delivery log', async () => {
    const t = await page.locator('#nt-log').innerText();
    return /Webhook „Bereitschaft“/.test(t) && /E-Mail/.test(t) ? t : null;
  });
  assert.match(logText, /Webhook „Bereitschaft“/);
  assert.match(logText, /E-Mail/);
  assert.ok(!logText.includes('GEHEIM'));
  await shoot(page, 'notifications', { full: true });
  await assertClean(page, [/status of 502 .* @ https:\/\/[^/]+\/api\/notifications\/test$/,
    /status of 400 .* @ https:\/\/[^/]+\/api\/notifications$/]);
});
