// The game-server pages in real Chromium against the real executable (agent
// and web panel in test mode) and a vendor server on loopback: images, the
// create dialog and its job, the list, the server page with console, stop and
// start, the activity window, failures with their German texts, deletion.
// The tests build on each other in order and share one panel.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, startVendor, openPage, assertClean, shoot, login, focusInside, waitFor } = require('./helpers');

const IMAGES = [
  { id: 'a1b2c3d4e5f60718', game: 'paper', game_name: 'Paper', name: 'Skyblock', version: '1.21.4',
    description: 'Inseln im Himmel', size: 52428800, sha256: '0'.repeat(64), picture_url: 'bild', uploaded: '2026-12-01T10:00:00Z' },
  { id: '0f1e2d3c4b5a6978', game: 'vanilla', game_name: 'Vanilla', name: 'Leuchtturm', version: '1.20.6',
    description: '', size: 7340032, sha256: '1'.repeat(64), uploaded: '2026-12-02T10:00:00Z' },
  { id: '00000000000000ff', game: 'other', game_name: 'Alle', name: '<img src=x onerror="window.__xss=1">',
    version: '', description: '<b>fett?</b>', size: 1024, sha256: '2'.repeat(64), uploaded: '2026-12-03T10:00:00Z' },
];
const NAME = 'Survival mit Freunden';

let p, vendor, page, serverID;

before(async () => {
  vendor = await startVendor(IMAGES);
  p = await startPanel({ vendor: 'http://127.0.0.1:' + vendor.address().port });
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => {
  if (p) await p.stop();
  if (vendor) vendor.close();
});

const dialog = () => page.locator('#modal[open]');

test('images page and the create dialog: pictures, type switch, version, port, keyboard', async () => {
  await page.goto(p.base + '/#/images');
  await page.locator('.img-card').first().waitFor();
  assert.equal(await page.locator('.img-card').count(), 3);
  assert.equal(await page.title(), 'Velmora Zuva – Images');
  // the picture comes through the panel, the vendor's texts stay text
  await waitFor('the picture', () => page.locator('.img-card img').first().evaluate((i) => i.complete && i.naturalWidth === 1));
  assert.equal(await page.locator('.img-card img').count(), 1);
  assert.match(await page.locator('.img-card').nth(2).innerText(), /<img src=x onerror="window.__xss=1">/);
  assert.match(await page.locator('.img-card').nth(2).innerText(), /<b>fett\?<\/b>/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.getAttribute('#img-site', 'href'), 'http://127.0.0.1:' + vendor.address().port + '/images');
  await shoot(page, 'images', { full: true });

  const opener = page.locator('.img-card').nth(1).locator('button');
  await opener.click();
  await dialog().waitFor();
  assert.ok(await focusInside(page, '#modal'), 'focus inside the dialog');
  assert.equal(await page.locator('#modal h2').innerText(), 'Gameserver erstellen');
  // the Vanilla image switches the type and, with its versions, picks its version
  await waitFor('the image picked', async () => (await page.getAttribute('.ip-btn[data-image="0f1e2d3c4b5a6978"]', 'aria-pressed')) === 'true');
  assert.equal(await page.inputValue('#cd-game'), 'vanilla');
  await waitFor('the image version', async () => (await page.inputValue('#cd-version')) === '1.20.6');
  assert.equal(await page.inputValue('#cd-port'), '25565');
  assert.equal(await page.inputValue('#cd-ram'), '4096');
  assert.equal(await page.locator('.ip-btn img').count(), 1);
  const labels = await page.evaluate(() => ['cd-name', 'cd-game', 'cd-version', 'cd-ram', 'cd-port']
    .map((id) => document.getElementById(id).labels[0].querySelector('span').textContent));
  assert.deepEqual(labels, ['Name', 'Server-Typ', 'Minecraft-Version', 'Arbeitsspeicher', 'Port']);
  await shoot(page, 'create-dialog-image');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' }).catch(() => {});
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(await opener.evaluate((b) => b === document.activeElement), 'focus back on the opener');
  await assertClean(page);
});

test('create a server from the dialog and follow its job to the end', async () => {
  await page.goto(p.base + '/#/servers');
  await page.locator('.empty-state', { hasText: 'Noch keine Gameserver.' }).waitFor();
  await shoot(page, 'servers-empty');

  await page.click('#gs-create');
  await dialog().waitFor();
  await waitFor('the versions', async () => (await page.locator('#cd-version option').count()) > 1);
  assert.deepEqual(await page.locator('#cd-version option').allInnerTexts(), ['Neueste stabile', '1.21.10', '1.21.8', '1.21.4', '1.20.6']);
  await page.locator('.ip-btn').nth(1).waitFor();
  assert.equal(await page.getAttribute('.ip-btn[data-image=""]', 'aria-pressed'), 'true', '"Ohne Image" first');
  // a missing name and EULA are caught in the dialog, in German
  await page.click('#cd-submit');
  assert.equal(await page.locator('#cd-error').innerText(), 'Bitte einen Namen eingeben.');
  await page.fill('#cd-name', NAME);
  await page.click('#cd-submit');
  assert.equal(await page.locator('#cd-error').innerText(), 'Bitte die Minecraft-EULA akzeptieren.');
  await page.check('#cd-eula');
  await shoot(page, 'create-dialog');
  await page.click('#cd-submit');

  await page.locator('#modal h2', { hasText: 'Gameserver wird installiert' }).waitFor();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator('#job-log').innerText(), /\[test\]/);
  assert.match(await page.locator('#job-log').innerText(), /Fertig\./);
  await shoot(page, 'job-dialog');
  await page.waitForURL(/#\/server\/[a-z0-9]+$/, { timeout: 10000 });
  serverID = /#\/server\/([a-z0-9]+)$/.exec(page.url())[1];

  await page.locator('#sv-name', { hasText: NAME }).waitFor();
  assert.equal(await page.locator('#sv-badge').innerText(), 'läuft');
  assert.equal(await page.locator('#sv-addr').innerText(), '127.0.0.1:25565');
  assert.equal(await page.locator('#sv-players-head').innerText(), 'Spieler online · 2 / 20');
  assert.deepEqual(await page.locator('.chip').allInnerTexts(), ['Anna', 'Ben']);
  assert.match(await page.locator('#sv-details').innerText(), new RegExp('Server-ID\\s+' + serverID));
  assert.ok(await page.locator('.nav-item.active', { hasText: 'Gameserver' }).isVisible());
  await shoot(page, 'server');

  await page.goto(p.base + '/#/servers');
  const card = page.locator('.gs-card');
  await card.waitFor();
  assert.equal(await card.count(), 1);
  const text = await card.innerText();
  for (const want of [NAME, 'Minecraft Paper', 'läuft', '127.0.0.1:25565', '/ 4,0 GB', 'Verwalten', 'Stoppen']) {
    assert.ok(text.includes(want), want + ' in ' + text);
  }
  await shoot(page, 'servers');
  await assertClean(page);
});

test('activity window: the job and the activity entry, job dialog from it, keyboard', async () => {
  await page.goto(p.base + '/#/servers');
  await page.locator('.gs-card').waitFor();
  const btn = page.locator('#act-btn');
  await btn.click();
  assert.equal(await page.getAttribute('#act-btn', 'aria-expanded'), 'true');
  assert.ok(await focusInside(page, '#act-panel'), 'focus inside the panel');
  await page.click('#act-tab-ok');
  const list = page.locator('#act-list');
  await list.locator('.act-open', { hasText: 'angelegt' }).waitFor({ timeout: 25000 });
  const entries = await list.innerText();
  assert.match(entries, new RegExp('Gameserver „' + NAME + '“ \\(paper 1\\.21\\.10, Port 25565\\) angelegt'));
  assert.match(entries, new RegExp('Gameserver „' + NAME + '“ installieren'));
  await shoot(page, 'activity');

  const job = list.locator('.act-open[data-job]').first();
  await job.click();
  await dialog().waitFor();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor();
  // Escape closes the dialog first, then the panel; focus goes back each time
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(await page.locator('#act-panel').isVisible(), 'panel stays open under the dialog');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#act-panel').isHidden());
  assert.ok(await btn.evaluate((b) => b === document.activeElement), 'focus back on the button');
  await assertClean(page);
});

test('console command, stop and start', async () => {
  await page.goto(p.base + '/#/server/' + serverID);
  await page.locator('#sv-log', { hasText: 'Starting minecraft server' }).waitFor();
  const input = page.getByLabel('Befehl', { exact: true });
  await input.fill('say Hallo Welt');
  await input.press('Enter');
  await waitFor('the input cleared', async () => (await input.inputValue()) === '');
  await waitFor('the command at the agent', () => p.logs.agent.includes('[test] Konsole ' + serverID + ': say Hallo Welt'));

  await page.click('#sv-stop');
  await page.locator('.toast', { hasText: 'Server wird gestoppt' }).waitFor();
  await waitFor('the stop at the agent', () => /\[test\] systemctl stop \S*/.test(p.logs.agent));
  await shoot(page, 'server-console');

  // In test mode every server reads as running; to reach "Starten" the
  // panel's real detail reply is shown with the server stopped.
  const detail = '**/api/game/servers/' + serverID;
  await page.route(detail, async (route) => {
    // the page asks again right after an action; a request still in here
    // when the route is removed below is simply dropped
    try {
      const res = await route.fetch();
      const j = await res.json();
      j.server.status = { active: 'inactive', memory: 0, since: '' };
      delete j.players;
      await route.fulfill({ response: res, json: j });
    } catch (e) { /* unrouted meanwhile */ }
  });
  await page.reload();
  await page.locator('#sv-badge', { hasText: 'gestoppt' }).waitFor();
  assert.ok(await page.locator('#sv-start').isVisible());
  assert.ok(await page.locator('#sv-stop').isHidden());
  assert.ok(await page.locator('#sv-restart').isHidden());
  assert.equal(await page.locator('#sv-players-head').innerText(), 'Spieler');
  assert.equal(await page.locator('#sv-players').innerText(), 'Server ist gestoppt');
  assert.equal(await page.locator('#sv-since').innerText(), '–');
  await shoot(page, 'server-stopped');
  const before = p.logs.agent.length;
  await page.click('#sv-start');
  await page.locator('.toast', { hasText: 'Server startet' }).waitFor();
  await waitFor('the start at the agent', () => /\[test\] systemctl start /.test(p.logs.agent.slice(before)));
  await page.unroute(detail);
  await assertClean(page);
});

test('failed actions show their German error', async () => {
  // a port that another server uses: the dialog stays open with the message
  await page.goto(p.base + '/#/servers');
  await page.locator('.gs-card').waitFor();
  await page.click('#gs-create');
  await dialog().waitFor();
  await page.fill('#cd-name', 'Zweiter');
  await page.fill('#cd-port', '25565');
  await page.check('#cd-eula');
  await page.click('#cd-submit');
  await page.locator('#cd-error', { hasText: 'Port 25565 wird schon von einem anderen Server genutzt' }).waitFor();
  assert.ok(await page.locator('#cd-submit').isEnabled());
  await shoot(page, 'create-error');
  await page.keyboard.press('Escape');

  // an address with other characters loads the filtered ID, which is unknown
  await page.goto(p.base + '/#/server/AB-12cd');
  await page.locator('.note.bad', { hasText: 'Server nicht gefunden' }).waitFor();

  // with the agent gone, a button's failure arrives as an error notice and
  // stays in the activity window's error list
  await p.stopAgent();
  await page.goto(p.base + '/#/servers');
  await page.locator('.gs-card').waitFor();
  await page.click('.gs-card button[data-op]');
  const toast = page.locator('.toast.bad');
  await toast.waitFor();
  const message = (await toast.innerText()).trim();
  assert.equal(message, 'Agent nicht erreichbar – läuft der Dienst redazedivu-agent?');
  await page.locator('#act-btn.bad', { hasText: 'Fehler' }).waitFor();
  await shoot(page, 'error-toast');
  await page.click('#act-btn');
  await page.locator('#act-tab-bad[aria-selected="true"]').waitFor();
  assert.ok((await page.locator('#act-list').innerText()).includes(message));
  await shoot(page, 'activity-errors');
  await page.keyboard.press('Escape');
  await p.startAgent();
  await assertClean(page, [
    /status of 400 .* @ https:\/\/[^/]+\/api\/game\/servers$/,
    /status of 404 .* @ https:\/\/[^/]+\/api\/game\/servers\/12cd$/,
    /status of 400 .* @ https:\/\/[^/]+\/api\/game\/servers\/[a-z0-9]+\/action$/,
  ]);
});

test('backups tab: list, back up now, schedule, restore with confirmation, download link', async () => {
  await page.goto(p.base + '/#/server/' + serverID);
  await page.click('#sv-tab-backups');
  const rows = page.locator('#bk-list tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).innerText(), /20261216-120000\.tar\.gz\s+50 MB/);
  assert.equal(await rows.nth(0).locator('a[download]').getAttribute('href'),
    '/api/game/servers/' + serverID + '/backups/20261216-120000.tar.gz');
  assert.equal(await page.locator('#sv-main').isVisible(), false, 'the console is hidden behind its tab');
  // the download streams the archive byte for byte (24 MB, sent from a mapping of the file)
  const crypto = require('node:crypto'), fs = require('node:fs'), path = require('node:path');
  const bdir = path.join(p.root, 'srv', 'backups', serverID);
  fs.mkdirSync(bdir, { recursive: true });
  const bytes = crypto.randomBytes(24 << 20);
  fs.writeFileSync(path.join(bdir, '20261216-120000.tar.gz'), bytes);
  const res = await page.request.get(p.base + '/api/game/servers/' + serverID + '/backups/20261216-120000.tar.gz');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-disposition'], 'attachment; filename="' + serverID + '-20261216-120000.tar.gz"');
  const got = await res.body();
  assert.equal(got.length, bytes.length);
  assert.equal(crypto.createHash('sha256').update(got).digest('hex'), crypto.createHash('sha256').update(bytes).digest('hex'));
  for (const bad of ['..%2F..%2F..%2F..%2Fetc%2Fpasswd', '20261216-120001.tar.gz']) {
    const r = await page.request.get(p.base + '/api/game/servers/' + serverID + '/backups/' + bad);
    assert.notEqual(r.headers()['content-type'], 'application/gzip', bad);
    assert.ok(!(await r.text()).includes('root:'), bad);
  }
  assert.equal(await page.inputValue('#bk-hourly'), '24');
  await shoot(page, 'backups');

  await page.click('#bk-now');
  await page.locator('#modal h2', { hasText: 'Sicherung läuft' }).waitFor();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator('#job-log').innerText(), /save-off, save-all flush/);
  await page.keyboard.press('Escape');

  await page.selectOption('#bk-schedule', 'daily');
  await page.fill('#bk-daily', '7');
  await page.click('#bk-save');
  await page.locator('.toast', { hasText: 'Zeitplan gespeichert' }).waitFor();
  const list = await page.evaluate((id) => fetch('/api/game/servers/' + id + '/backups').then((r) => r.json()), serverID);
  assert.equal(list.plan.schedule, 'daily');
  assert.equal(list.plan.keep_daily, 7);

  await rows.nth(1).locator('button[data-restore]').click();
  await dialog().waitFor();
  assert.match(await page.locator('.confirm-text').innerText(), /wird gestoppt und auf den Stand von 20261215-120000\.tar\.gz zurückgesetzt/);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen', 'the safe choice has the focus');
  await page.click('#confirm-ok');
  await page.locator('#modal h2', { hasText: 'Wiederherstellung läuft' }).waitFor();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  await page.keyboard.press('Escape');

  // the dashboard's card names the server's newest backup
  await waitFor('the backup time in the dashboard figures', async () => {
    const d = await page.evaluate(() => fetch('/api/dashboard').then((r) => r.json()));
    const b = d.game && d.game.backups && d.game.backups.find((x) => x.id === serverID);
    return b && b.last && b.error === '';
  });
  await page.goto(p.base + '/#/dashboard');
  const line = page.locator('.bk-line', { hasText: NAME });
  await line.waitFor();
  assert.match(await line.innerText(), /Sicherung (gerade eben|vor \d+ Min\.)/);
  await shoot(page, 'dashboard-backups');
  await assertClean(page);
});

test('settings tab: the form with help, checks, raw keys, the panel\'s ports read-only, Neustart nötig', async () => {
  await page.goto(p.base + '/#/server/' + serverID);
  await page.click('#sv-tab-settings');
  await waitFor('the settings', async () => (await page.inputValue('#st-motd')) === 'Survival mit Freunden');
  assert.equal(await page.inputValue('#st-difficulty'), 'easy');
  assert.equal(await page.isChecked('#st-pvp'), true);
  assert.equal(await page.locator('#sv-main').isVisible(), false, 'the console is hidden behind its tab');
  assert.match(await page.locator('#st-view-distance-help').innerText(), /In Chunks \(3–32\)/);
  // the panel's ports are shown but cannot be edited
  const own = page.locator('.st-raw tr', { hasText: 'server-port' });
  assert.match(await own.innerText(), /vom Panel verwaltet/);
  assert.equal(await own.locator('input').count(), 0);
  assert.equal(await page.locator('input[data-raw="enable-rcon"]').inputValue(), 'false');
  assert.equal(await page.locator('#st-restart').isVisible(), false);
  await shoot(page, 'settings', { full: true });

  await page.fill('#st-view-distance', '50');
  await page.click('#st-save');
  assert.equal(await page.locator('#st-view-distance-err').innerText(), 'Eine ganze Zahl von 3 bis 32.');
  assert.equal(await page.locator('#st-form-err').innerText(), 'Bitte die markierten Felder prüfen.');
  await page.fill('#st-view-distance', '12');
  await page.selectOption('#st-difficulty', 'hard');
  await page.fill('#st-new-key', 'plugin-flag');
  await page.fill('#st-new-value', 'an: ja');
  await page.click('#st-add-btn');
  await page.locator('.st-raw tr', { hasText: 'plugin-flag' }).waitFor();
  const saved = page.waitForRequest((r) => r.url().endsWith('/settings') && r.method() === 'POST');
  await page.click('#st-save');
  const body = JSON.parse((await saved).postData());
  assert.deepEqual(body, { set: [{ key: 'difficulty', value: 'hard' }, { key: 'view-distance', value: '12' },
    { key: 'plugin-flag', value: 'an: ja' }], remove: [] });
  await page.locator('.toast', { hasText: 'Gespeichert – Neustart nötig' }).waitFor();
  await page.locator('#st-restart').waitFor();
  assert.match(await page.locator('#st-restart').innerText(), /Neustart nötig/);
  const act = await page.evaluate(() => fetch('/api/activity').then((r) => r.json()));
  assert.match(act[0].text, /^Einstellungen von Gameserver „Survival mit Freunden“ geändert: difficulty, view-distance, plugin-flag$/);
  await shoot(page, 'settings-restart');
  await assertClean(page);
});

test('players tab: online with kick, whitelist, operators, bans, known players', async () => {
  await page.goto(p.base + '/#/server/' + serverID);
  await page.click('#sv-tab-players');
  await page.locator('#pl-white tbody tr').first().waitFor();
  assert.equal(await page.locator('#pl-online-head').innerText(), 'Online · 2 / 20');
  assert.equal(await page.locator('#pl-white tbody tr').count(), 2);
  assert.match(await page.locator('#pl-ops tbody tr').first().innerText(), /Anna\s+4/);
  assert.match(await page.locator('#pl-bans tbody tr').first().innerText(), /Griefer99\s+Bauwerke zerstört/);
  assert.match(await page.locator('#pl-ipbans tbody tr').first().innerText(), /203\.0\.113\.7\s+Spam/);
  assert.equal(await page.locator('#pl-known tbody tr').count(), 3);
  assert.match(await page.locator('#pl-mode').innerText(), /Konsole/);
  await shoot(page, 'players', { full: true });

  // a name that could carry a second console command never leaves the page
  let posted = 0;
  page.on('request', (r) => { if (r.url().endsWith('/players') && r.method() === 'POST') posted++; });
  await page.fill('#pl-white-name', 'Bob; stop');
  await page.click('#pl-white-form button[type=submit]');
  assert.equal(await page.locator('#pl-err').innerText(), 'Spielername: 3–16 Zeichen aus A–Z, a–z, 0–9 und _.');
  await page.fill('#pl-white-name', 'Carla_2');
  await page.click('#pl-white-form button[type=submit]');
  await page.locator('.toast', { hasText: 'An die Konsole gesendet' }).waitFor();
  assert.equal(posted, 1);
  await page.fill('#pl-ban-name', 'Dieb');
  await page.fill('#pl-ban-reason', 'Truhen geplündert');
  await page.click('#pl-ban-form button[type=submit]');
  await waitFor('the ban', async () => posted === 2);
  const activity = () => page.evaluate(() => fetch('/api/activity').then((r) => r.json()));
  await waitFor('the ban in the activity', async () => (await activity())[0].text.includes('gesperrt'));

  await page.locator('#pl-online button[data-op="kick"][data-name="Anna"]').click();
  await dialog().waitFor();
  assert.match(await page.locator('.confirm-text').innerText(), /Anna wird vom Server geworfen/);
  await page.click('#confirm-ok');
  await waitFor('the kick in the activity', async () => (await activity())[0].text.includes('geworfen'));
  assert.equal(posted, 3);
  const act = await activity();
  assert.deepEqual(act.slice(0, 3).map((a) => a.text), [
    '„Anna“ von Gameserver „Survival mit Freunden“ geworfen',
    '„Dieb“ auf Gameserver „Survival mit Freunden“ gesperrt (Truhen geplündert)',
    '„Carla_2“ zur Whitelist von Gameserver „Survival mit Freunden“ hinzugefügt',
  ]);
  await assertClean(page);
  await page.click('#sv-tab-console');
});

test('delete with confirmation and the archive path', async () => {
  await page.goto(p.base + '/#/server/' + serverID);
  const del = page.locator('#sv-delete');
  await del.waitFor();
  await del.click();
  await dialog().waitFor();
  assert.equal(await page.locator('#modal h2').innerText(), 'Gameserver löschen');
  assert.equal(await page.locator('.confirm-text strong').innerText(), NAME);
  assert.match(await page.locator('.confirm-text').innerText(), /wird gestoppt und entfernt\. Die Dateien \(inkl\. Welt\) werden archiviert, nicht sofort gelöscht\./);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen', 'the safe choice has the focus');
  await shoot(page, 'delete-confirm');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal[open]').count(), 0);
  assert.ok(await del.evaluate((b) => b === document.activeElement), 'focus back on the delete button');

  await del.click();
  await page.click('#confirm-ok');
  const toast = page.locator('.toast', { hasText: 'Server entfernt' });
  await toast.waitFor();
  assert.match(await toast.innerText(), new RegExp('archiviert unter /\\S+' + serverID));
  await page.waitForURL(/#\/servers$/);
  await page.locator('.empty-state', { hasText: 'Noch keine Gameserver.' }).waitFor();
  await shoot(page, 'deleted');
  await assertClean(page);
});

test('Java page: runtimes with their use, install as a job, remove with confirmation', async () => {
  await page.goto(p.base + '/#/java');
  const rows = page.locator('#jv-list tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).innerText(), /Java 21\s+21\.0\.5\+11/);
  assert.match(await rows.nth(1).innerText(), /Java 17\s+System/);
  // the system's Java is not the panel's to remove
  assert.equal(await rows.nth(1).locator('button').count(), 0);
  assert.ok(await page.locator('.nav-item.active', { hasText: 'Java' }).isVisible());
  await shoot(page, 'java');

  await page.selectOption('#jv-major', '17');
  await page.click('#jv-install');
  await page.locator('#modal h2', { hasText: 'Java 17 wird installiert' }).waitFor();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator('#job-log').innerText(), /\[test\] Java 17 installiert/);
  await page.keyboard.press('Escape');

  await rows.nth(0).locator('button[data-remove="21"]').click();
  await dialog().waitFor();
  assert.equal(await page.locator('#modal h2').innerText(), 'Java entfernen');
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: 'Java 21 entfernt' }).waitFor();
  await assertClean(page);
});
