// The pages fed by the vendor server, in real Chromium against the real
// executable and a vendor server on loopback: news with the pop-up of unread
// important items, support tickets (list, new ticket with the contact data,
// reply, "Betrifft mich auch", close) and the vendor's errors in German.
'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { startPanel, openPage, assertClean, shoot, login, failRoute, hasRoute } = require('./helpers');

const NEWS = [
  { id: 'n1', created: '2026-12-10T09:00:00Z', updated: '2026-12-10T09:00:00Z', product: 'game', kind: 'news', prio: 'high',
    title: 'Wartung am Wochenende', text: 'Am Samstag ist der Update-Server\nzwischen 2 und 4 Uhr nicht erreichbar.' },
  { id: 'n2', created: '2026-12-12T09:00:00Z', updated: '2026-12-12T09:00:00Z', product: 'game', kind: 'news', prio: 'normal',
    title: 'Neues Image: Skyblock', text: 'Jetzt im Image-Katalog.', image_id: 'a1b2c3d4e5f60718' },
  { id: 'p1', created: '2026-12-01T09:00:00Z', updated: '2026-12-14T09:00:00Z', product: 'game', kind: 'problem', prio: 'normal',
    title: 'Konsole bleibt leer', text: 'Bei manchen Servern bleibt die Konsole leer.', resolved: true, resolved_at: '2026-12-14T09:00:00Z' },
  { id: 'p2', created: '2026-12-15T09:00:00Z', updated: '2026-12-15T09:00:00Z', product: 'game', kind: 'problem', prio: 'high',
    title: '<b>Java-Download</b> langsam', text: '<script>window.__xss=1</script>' },
];

const ME = { from: 'customer', mine: true, author: 'Erika Muster' };
const SUPPORT = { from: 'support', mine: false, author: 'Support-Team' };

// A vendor with news and a small ticket desk; `requests` keeps every ticket call.
function startVendor() {
  const v = { requests: [], failList: false };
  const tickets = {
    t1: { id: 't1', number: 1041, subject: 'Server startet nicht', category_name: 'Technik', status: 'answered', unread: true,
      public: false, own: true, affected: 0, i_affected: false, created: '2026-12-11T10:00:00Z', updated: '2026-12-15T08:00:00Z',
      messages: [{ ...ME, time: '2026-12-11T10:00:00Z', text: 'Mein Server startet nicht.' },
        { ...SUPPORT, time: '2026-12-15T08:00:00Z', text: 'Bitte die Java-Version prüfen.' }] },
    k1: { id: 'k1', number: 990, subject: 'Konsole hängt nach Neustart', category_name: 'Technik', status: 'open', unread: false,
      public: true, own: false, affected: 4, i_affected: false, created: '2026-12-01T10:00:00Z', updated: '2026-12-13T08:00:00Z',
      messages: [{ ...SUPPORT, time: '2026-12-01T10:00:00Z', text: 'Wir untersuchen das.' }] },
  };
  const row = (t) => ({ id: t.id, number: t.number, subject: t.subject, category_name: t.category_name, status: t.status,
    unread: t.unread, replies: t.messages.length, affected: t.affected, i_affected: t.i_affected, updated: t.updated });
  const send = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  v.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const u = new URL(req.url, 'http://x');
      if (u.pathname === '/api/v1/news') return send(res, 200, { news: NEWS });
      if (u.pathname === '/api/v1/backgrounds') return send(res, 200, { backgrounds: [] });
      if (u.pathname === '/api/v1/images') return send(res, 200, { images: [] });
      const m = /^\/api\/v1\/tickets\/(\w+)$/.exec(u.pathname);
      if (!m || req.method !== 'POST') return send(res, 404, { error: 'unbekannt' });
      const p = JSON.parse(body || '{}');
      v.requests.push({ action: m[1], body: p });
      const t = tickets[p.id];
      switch (m[1]) {
        case 'list':
          if (v.failList) return send(res, 503, { error: 'Support wegen Wartung nicht erreichbar' });
          return send(res, 200, { mine: Object.values(tickets).filter((x) => x.own).map(row),
            public: Object.values(tickets).filter((x) => x.public).map(row), categories: { technik: 'Technik', rechnung: 'Rechnung' } });
        case 'get':
          if (!t) return send(res, 404, { error: 'Ticket nicht gefunden' });
          t.unread = false;
          return send(res, 200, t);
        case 'create': {
          const id = 't' + (Object.keys(tickets).length + 1);
          tickets[id] = { id, number: 1100, subject: p.subject, category_name: p.category === 'rechnung' ? 'Rechnung' : 'Technik', status: 'open',
            unread: false, public: false, own: true, affected: 0, i_affected: false, created: new Date().toISOString(), updated: new Date().toISOString(),
            messages: [{ ...ME, time: new Date().toISOString(), text: p.text }] };
          return send(res, 200, tickets[id]);
        }
        case 'reply':
          t.messages.push({ ...ME, time: new Date().toISOString(), text: p.text });
          return send(res, 200, t);
        case 'affected':
          if (p.on !== t.i_affected) t.affected += p.on ? 1 : -1;
          t.i_affected = !!p.on;
          return send(res, 200, t);
        case 'close':
          t.status = 'closed';
          return send(res, 200, t);
        default:
          return send(res, 404, { error: 'unbekannte Aktion' });
      }
    });
  });
  return new Promise((resolve) => v.server.listen(0, '127.0.0.1', () => resolve(v)));
}

let p, vendor, page, missing = '';

before(async () => {
  vendor = await startVendor();
  const base = 'http://127.0.0.1:' + vendor.server.address().port;
  // the stored news, as the news loop leaves them (its first round is 30 s away)
  p = await startPanel({ vendor: base, seed: (st) => { st.news = NEWS; } });
  page = await openPage(p);
  await login(page, p.base);
  if (!(await hasRoute(page, p.base, 'GET', '/api/news'))) missing = 'news routes not in this build';
  else if (!(await hasRoute(page, p.base, 'GET', '/api/support'))) missing = 'support routes not in this build';
  await page.request.post(p.base + '/api/logout', { headers: { 'X-Requested-With': 'panel' } });
});
after(async () => {
  if (p) await p.stop();
  if (vendor) vendor.server.close();
});
afterEach(async () => {
  if (!page) return;
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  page.problems.length = 0;
});

const dialog = () => page.locator('#modal[open]');

test('after the login the unread important items pop up one after another', async (t) => {
  if (missing) return t.skip(missing);
  await login(page, p.base);
  await dialog().waitFor();
  assert.equal(await page.locator('#modal h2').innerText(), 'Wartung am Wochenende');
  assert.match(await dialog().innerText(), /wichtig[\s\S]*Update-Server\s+zwischen 2 und 4 Uhr/);
  assert.equal(await page.locator('.nav-badge').innerText(), '4');
  await shoot(page, 'news-popup');
  await page.click('#news-ok');
  // the next one: the vendor's markup stays text
  await page.locator('#modal h2', { hasText: '<b>Java-Download</b> langsam' }).waitFor();
  assert.match(await dialog().innerText(), /<script>window\.__xss=1<\/script>/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await page.click('#news-ok');
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await page.locator('.nav-badge').innerText(), '2');
  await assertClean(page);
});

test('news page: two columns, badges, links to the vendor, marking read', async (t) => {
  if (missing) return t.skip(missing);
  await page.goto(p.base + '/#/news');
  await page.locator('.news-item').first().waitFor();
  const cols = page.locator('.news-cols > section');
  assert.deepEqual(await cols.nth(0).locator('.news-title').allInnerTexts(), ['Wartung am Wochenende', 'Neues Image: Skyblock']);
  assert.deepEqual(await cols.nth(1).locator('.news-title').allInnerTexts(), ['Konsole bleibt leer', '<b>Java-Download</b> langsam']);
  assert.deepEqual(await page.locator('.news-item .news-head .badge').allInnerTexts(), ['wichtig', 'neues Image', 'behoben', 'bekanntes Problem']);
  assert.match(await cols.nth(1).locator('.news-item').first().innerText(), /behoben am 14\.12\.2026/);
  const site = 'http://127.0.0.1:' + vendor.server.address().port;
  assert.equal(await page.getAttribute('.news-item a', 'href'), site + '/images/a1b2c3d4e5f60718');
  assert.equal(await page.getAttribute('a:has-text("Statusseite des Herstellers")', 'href'), site + '/status');
  assert.equal(await page.locator('.news-item.unread').count(), 2);
  await shoot(page, 'news', { full: true });
  await page.click('#news-all');
  await page.locator('.news-item.unread').first().waitFor({ state: 'detached' });
  assert.equal(await page.locator('.nav-badge').count(), 0);
  assert.equal(await page.locator('.news-item', { hasText: 'gelesen' }).count(), 4);
  await assertClean(page);

  const re = await failRoute(page, '/api/news', 500, 'Neuigkeiten nicht lesbar');
  await page.reload();
  await page.locator('#news .note.bad', { hasText: 'Neuigkeiten nicht lesbar' }).waitFor();
  await assertClean(page, [re]);
});

test('support: list with tabs, a ticket with reply and close, a known problem with "Betrifft mich auch"', async (t) => {
  if (missing) return t.skip(missing);
  await page.goto(p.base + '/#/support');
  await page.locator('#sup-table tbody tr').first().waitFor();
  const mine = await page.locator('#sup-table tbody tr').first().innerText();
  assert.match(mine, /Server startet nicht\s+neue Antwort\s+#1041 · Technik\s+beantwortet\s+2/);
  await page.click('#tab-public');
  await page.locator('#sup-table tbody tr', { hasText: 'Konsole hängt nach Neustart' }).waitFor();
  assert.match(await page.locator('#sup-table tbody tr').first().innerText(), /offen\s+4/);
  await shoot(page, 'support');
  await page.locator('#sup-table tbody tr').first().locator('td').nth(1).click(); // the row opens the ticket
  await page.locator('h1', { hasText: 'Konsole hängt nach Neustart' }).waitFor();
  await page.check('#tk-affected');
  await page.locator('.sup-affected', { hasText: '5 Kunden sind betroffen (auch du).' }).waitFor();
  assert.deepEqual(vendor.requests.at(-1), { action: 'affected', body: vendor.requests.at(-1).body });
  assert.equal(vendor.requests.at(-1).body.on, true);
  assert.equal(vendor.requests.at(-1).body.id, 'k1');
  assert.equal(await page.locator('#tk-close').count(), 0, 'only own tickets can be closed');
  await page.fill('#tk-reply-text', 'Bei mir auch, seit gestern.');
  await page.click('#tk-reply-send');
  await page.locator('.msg.mine', { hasText: 'Bei mir auch, seit gestern.' }).waitFor();

  await page.goto(p.base + '/#/support/t1');
  await page.locator('.msg').nth(1).waitFor();
  assert.deepEqual(await page.locator('.msg .msg-text').allInnerTexts(), ['Mein Server startet nicht.', 'Bitte die Java-Version prüfen.']);
  await shoot(page, 'support-ticket', { full: true });
  await page.click('#tk-close');
  await page.click('#confirm-ok');
  await page.locator('h1 .badge', { hasText: 'geschlossen' }).waitFor();
  assert.equal(await page.locator('#tk-reply').count(), 0);
  await assertClean(page);
});

test('support: a new ticket shows what is sent and carries the contact data', async (t) => {
  if (missing) return t.skip(missing);
  await page.goto(p.base + '/#/support/neu');
  await page.locator('#tk-form').waitFor();
  // without contact data the box asks for them under "Konto"
  assert.match(await page.locator('.sup-send .note.bad').innerText(), /unter Konto deinen Namen und deine E-Mail-Adresse/);
  assert.match(await page.locator('.sup-send').innerText(), /Panel\s+Velmora Zuva 0\.10\.2/);
  await page.request.post(p.base + '/api/account/contact', { headers: { 'X-Requested-With': 'panel' },
    data: { name: 'Erika Muster', email: 'erika@example.org', country: 'Deutschland' } });
  await page.reload();
  await page.locator('.sup-send', { hasText: 'erika@example.org' }).waitFor();
  assert.deepEqual(await page.locator('#tk-cat option').allInnerTexts(), ['Technik', 'Rechnung']);
  assert.equal(await page.getAttribute('#tk-subject', 'maxlength'), '160');
  await page.click('#tk-send');
  await page.locator('#tk-err', { hasText: 'Bitte Betreff und Beschreibung ausfüllen.' }).waitFor();
  await page.selectOption('#tk-cat', 'rechnung');
  await page.fill('#tk-subject', 'Rechnung doppelt');
  await page.fill('#tk-text', 'Die Rechnung kam zweimal.');
  await shoot(page, 'support-new');
  await page.click('#tk-send');
  await page.locator('h1', { hasText: 'Rechnung doppelt' }).waitFor();
  const create = vendor.requests.find((r) => r.action === 'create');
  assert.equal(create.body.category, 'rechnung');
  assert.equal(create.body.contact.email, 'erika@example.org');
  assert.equal(create.body.product, 'game');
  await assertClean(page);
});

test('support: the vendor\'s error shows in the page', async (t) => {
  if (missing) return t.skip(missing);
  vendor.failList = true;
  await page.goto(p.base + '/#/support');
  await page.locator('#sup .note.bad', { hasText: 'Support wegen Wartung nicht erreichbar' }).waitFor();
  await shoot(page, 'support-error');
  vendor.failList = false;
  await assertClean(page, [/status of 503 .* @ https:\/\/[^/]+\/api\/support$/]);
});
