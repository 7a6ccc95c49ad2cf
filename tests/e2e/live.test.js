// Times and failures as a person meets them, in real Chromium against the
// real executable: the server's times are shown in the server's time zone
// (the panel runs with TZ=Asia/Tokyo, the browser in its own zone) and
// labelled with it; saving the time zone never sends an NTP state that could
// not be read; a lost connection and a page that cannot be loaded say so in
// German and offer to try again.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, openPage, assertClean, shoot, login } = require('./helpers');

let p, page;

before(async () => {
  p = await startPanel({ env: { TZ: 'Asia/Tokyo' } });
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => { if (p) await p.stop(); });

test('times follow the server\'s time zone, labelled with it', async () => {
  const shown = await page.evaluate(async () => {
    const f = await import('/lib/format.js');
    return [f.getServerZone(), f.fmtDate('2026-12-17T00:00:00Z'), Intl.DateTimeFormat().resolvedOptions().timeZone];
  });
  assert.equal(shown[0], 'Asia/Tokyo');
  assert.equal(shown[1], '17.12.2026, 09:00 GMT+9');
  assert.notEqual(shown[2], 'Asia/Tokyo', 'the browser itself runs in another zone');
});

test('the time page shows the server\'s zone and never switches NTP off when its state is unknown', async () => {
  await page.route((u) => u.pathname === '/api/system/info', async (route) => {
    const res = await route.fetch();
    const j = await res.json();
    j.time = { now: '2026-12-17T12:30:00Z', timezone: 'America/New_York' }; // timedatectl did not answer on NTP
    await route.fulfill({ response: res, json: j });
  });
  let sent = null;
  await page.route((u) => u.pathname === '/api/system/time', async (route) => {
    sent = JSON.parse(route.request().postData());
    await route.fulfill({ status: 200, contentType: 'application/json', json: { timezone: sent.timezone } });
  });
  await page.goto(p.base + '/#/tools/time');
  await page.locator('#tt-figs', { hasText: '07:30 GMT-5' }).waitFor();
  await page.locator('#tt-ntp-unknown').waitFor();
  await shoot(page, 'time-unknown-ntp');
  await page.click('#tt-save');
  await page.locator('.toast', { hasText: 'Systemzeit gespeichert' }).waitFor();
  assert.equal(sent.timezone, 'America/New_York');
  assert.equal('ntp' in sent, false, 'an unknown NTP state is not sent');
  // ticked by the user, it goes with the zone
  await page.check('#tt-ntp');
  await page.click('#tt-save');
  await page.waitForFunction(() => true);
  await page.locator('.toast', { hasText: 'Systemzeit gespeichert' }).last().waitFor();
  assert.equal(sent.ntp, true);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await assertClean(page);
});

test('a lost connection and a page that cannot be loaded read as German sentences with a retry', async () => {
  await page.route((u) => u.pathname === '/api/system/info', (route) => route.abort('internetdisconnected'));
  await page.goto(p.base + '/#/sysinfo');
  await page.locator('.note.bad', { hasText: 'Verbindung zum Panel verloren' }).waitFor();
  await shoot(page, 'connection-lost');
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.getByRole('button', { name: 'Erneut versuchen' }).click();
  await page.locator('.note.bad').waitFor({ state: 'detached' });

  await page.route((u) => u.pathname === '/views/components.js', (route) => route.abort('internetdisconnected'));
  await page.goto(p.base + '/#/components');
  await page.locator('.note.bad', { hasText: 'Die Seite konnte nicht geladen werden' }).waitFor();
  const text = await page.locator('main').innerText();
  assert.doesNotMatch(text, /Failed to fetch|dynamically imported/);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await assertClean(page, [/net::ERR_INTERNET_DISCONNECTED/, /Failed to fetch dynamically imported module/]);
});

test('keyboard and phone: skip link, sticky navigation, Escape closes the menu', async () => {
  await page.goto(p.base + '/#/tools');
  await page.locator('h1', { hasText: 'Einstellungen' }).waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-link');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H1');
  assert.match(page.url(), /#\/tools$/, 'the route stays');
  // the navigation stays in view on a long page
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  const top = await page.locator('#sidebar').evaluate((el) => el.getBoundingClientRect().top);
  assert.equal(top, 0);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('#menu-btn');
  assert.ok(await page.locator('#sidebar').isVisible());
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#sidebar').isHidden());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-btn');
  await page.setViewportSize({ width: 1280, height: 800 });
  await assertClean(page);
});
