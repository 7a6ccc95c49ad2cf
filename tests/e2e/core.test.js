// The core pages in real Chromium against the real executable (agent and web
// panel in test mode, made-up statistics): every page loads without a console
// error or policy violation, its main action works, and a failing route shows
// its German text in the page. Screenshots at desktop and phone size.
// The tests share one panel and run in order; the last one stops the agent.
'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, openPage, assertClean, shoot, login, failRoute, waitFor } = require('./helpers');

let p, page;

before(async () => {
  p = await startPanel({ env: { PANEL_TEST_STATS: '1' } });
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => { if (p) await p.stop(); });
afterEach(async () => {
  if (!page) return;
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  page.problems.length = 0; // a failed test leaves nothing for the next one
});

const dialog = () => page.locator('#modal[open]');
const toastText = (t) => page.locator('.toast', { hasText: t });

async function open(hash, ready) {
  await page.goto(p.base + '/#/' + hash);
  await page.locator(ready).first().waitFor();
}

async function confirm() {
  await page.locator('#confirm-ok').click();
}

async function closeDialog() {
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' }).catch(() => {});
}

test('dashboard: status cards, services table with restart, refresh, failing route', async () => {
  await open('dashboard', '.scard');
  assert.equal(await page.locator('.scard').count(), 4);
  const cards = await page.locator('.scard').allInnerTexts();
  assert.match(cards[0], /Systemupdates\s+Noch nicht geprüft\s+Prüfung läuft automatisch alle 12 Std\./);
  assert.match(cards[1], /Neustart\s+Nicht nötig\s+läuft seit/);
  assert.match(cards[2], /Dienste\s+Alle 3 laufen\s+ssh, cron, fail2ban/);
  assert.match(cards[3], /Velmora Zuva\s+Version 0\.10\.2\s+Stand 17/);
  assert.equal(await page.getAttribute('.scard >> nth=1', 'href'), '#/tools/power');
  assert.match(await page.locator('#dash-host').innerText(), /Kernel /);
  assert.match(await page.locator('.stat-grid').innerText(), /Gameserver/);
  await shoot(page, 'dashboard', { full: true });
  await assertClean(page);

  // the refresh comes every 15 seconds and asks the dashboard again
  const next = page.waitForRequest((r) => r.url().endsWith('/api/dashboard'), { timeout: 20000 });
  await page.locator('button[data-svc="cron"]').click();
  await toastText('Dienst cron neu gestartet').waitFor();
  await next;

  // a full disk: the red note with the free space and the link to the statistics
  await page.route((u) => u.pathname === '/api/dashboard', async (r) => {
    const res = await r.fetch();
    const d = await res.json();
    d.sys.disk_total = 100 * 2 ** 30;
    d.sys.disk_used = 86 * 2 ** 30;
    d.apt = { packages: [{ name: 'openssl', from: '1', to: '2', security: true }, { name: 'nginx', from: '1', to: '2', security: false }],
      reboot_required: true, checked: new Date(Date.now() - 3 * 3600e3).toISOString() };
    await r.fulfill({ response: res, json: d });
  });
  await page.reload();
  await page.locator('.note.bad', { hasText: 'Speicherplatz fast voll: 86 % belegt, nur noch 14,0 GB frei.' }).waitFor();
  const apt = await page.locator('.scard').first();
  assert.match(await apt.getAttribute('class'), /\bbad\b/);
  assert.match(await apt.innerText(), /2 Updates\s+1 Sicherheitsupdate · geprüft vor 3 Std\./);
  assert.match(await page.locator('.scard').nth(1).innerText(), /Erforderlich\s+Ein Update wird erst nach Neustart aktiv/);
  await shoot(page, 'dashboard-warnings');
  await assertClean(page);
});

test('settings hub: the tiles of the three groups lead to their pages', async () => {
  await open('tools', '.tile');
  const names = await page.locator('.tile strong').allInnerTexts();
  assert.deepEqual(names, ['Server-Info', 'IP-Adressen', 'Firewall', 'Systemzeit', 'DNS', 'Neustart', 'Taskmanager',
    'Benachrichtigungen', 'Dienste', 'Komponenten', 'Updates', 'Statistik', 'Änderungen']);
  assert.equal(await page.title(), 'Velmora Zuva – Einstellungen');
  await shoot(page, 'tools', { full: true });
  await page.locator('.tile', { hasText: 'Komponenten' }).click();
  await page.locator('h1', { hasText: 'Komponenten' }).waitFor();
  // a settings page marks "Einstellungen" and leads back to the hub
  assert.equal(await page.locator('.nav-item.active').innerText(), 'Einstellungen');
  await page.locator('a.back').click();
  await page.locator('.tile').first().waitFor();
  await assertClean(page);
});

test('firewall: switch on as a job, add and delete a rule, block an address, refusals in German', async () => {
  await open('tools/firewall', '#fw-toggle');
  assert.equal(await page.locator('#fw-toggle').innerText(), 'Einschalten');
  assert.deepEqual(await page.locator('td .badge').allInnerTexts(), ['wird freigegeben', 'wird freigegeben']);
  await shoot(page, 'firewall-off');
  await page.click('#fw-toggle');
  assert.match(await dialog().innerText(), /22\/tcp \(SSH\)/);
  await confirm();
  await page.locator('#job-badge', { hasText: 'erfolgreich' }).waitFor();
  assert.match(await page.locator('#job-log').innerText(), /Gebe frei, was der Server braucht/);
  await shoot(page, 'firewall-job');
  await closeDialog();
  await page.locator('#fw-toggle', { hasText: 'Ausschalten' }).waitFor();
  assert.match(await page.locator('.fig').first().innerText(), /aktiv/);
  assert.equal(await page.locator('td', { hasText: 'geschützt' }).count(), 2);
  assert.deepEqual(await page.locator('section', { hasText: 'Das braucht der Server' }).locator('.badge').allInnerTexts(), ['frei', 'frei']);

  await page.click('#fw-add');
  await page.fill('#fr-port', '80a');
  await page.click('#fr-save');
  await page.locator('#fr-err', { hasText: 'Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)' }).waitFor();
  await page.fill('#fr-port', '8080');
  await page.fill('#fr-comment', 'Webseite');
  await page.click('#fr-save');
  await dialog().waitFor({ state: 'detached' });
  const row = page.locator('tr', { hasText: '8080/tcp' });
  await row.waitFor();
  assert.match(await row.innerText(), /erlaubt\s+überall\s+Webseite/);

  await page.click('#fw-block');
  await page.fill('#fr-from', '203.0.113.7');
  await page.click('#fr-save');
  await page.locator('tr', { hasText: '203.0.113.7' }).locator('.badge', { hasText: 'gesperrt' }).waitFor();
  await shoot(page, 'firewall', { full: true });

  await row.locator('button', { hasText: 'Löschen' }).click();
  assert.match(await dialog().innerText(), /8080\/tcp\s+ALLOW IN\s+Anywhere\s+# Webseite/);
  await confirm();
  await toastText('Regel gelöscht').waitFor();
  await row.waitFor({ state: 'detached' });
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/firewall\/rules$/]);

  const re = await failRoute(page, '/api/firewall', 502, 'Agent nicht erreichbar: Testfehler');
  await page.reload();
  await page.locator('#fw .note.bad', { hasText: 'Agent nicht erreichbar: Testfehler' }).waitFor();
  await assertClean(page, [re]);
});

test('IP addresses: add, change and remove an extra address; a wrong one is refused', async () => {
  await open('tools/ips', '[data-iface="eth0"]');
  assert.match(await page.locator('[data-iface="eth0"]').innerText(), /198\.51\.100\.10\/32[\s\S]*Haupt-IP vom Anbieter/);
  assert.equal(await page.locator('button[data-del]').count(), 0, 'the main addresses cannot be changed');
  await page.click('button[data-add="eth0"]');
  await page.fill('#ip-addr', '999.1.1.1');
  await page.click('#ip-save');
  await page.locator('#ip-err', { hasText: '"999.1.1.1/32" ist keine gültige Adresse mit Präfix' }).waitFor();
  await page.fill('#ip-addr', '203.0.113.5');
  await page.click('#ip-save');
  await page.locator('tr', { hasText: '203.0.113.5/32' }).locator('.badge', { hasText: 'zusätzlich' }).waitFor();
  await page.click('button[data-edit="203.0.113.5/32"]');
  assert.equal(await page.inputValue('#ip-addr'), '203.0.113.5/32');
  await page.fill('#ip-addr', '203.0.113.6');
  await page.click('#ip-save');
  await page.locator('tr', { hasText: '203.0.113.6/32' }).waitFor();
  assert.equal(await page.locator('tr', { hasText: '203.0.113.5/32' }).count(), 0);
  await shoot(page, 'ips');
  await page.click('button[data-del="203.0.113.6/32"]');
  await confirm();
  await page.locator('tr', { hasText: '203.0.113.6/32' }).waitFor({ state: 'detached' });
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/system\/ips$/]);
});

test('time, DNS and power: save, refuse, schedule', async () => {
  await open('tools/time', '#tt-zone');
  assert.equal(await page.locator('.fig').count(), 3);
  await page.selectOption('#tt-zone', 'Europe/Berlin');
  await page.click('#tt-save');
  await toastText('Systemzeit gespeichert').waitFor();
  await shoot(page, 'time');
  const reTime = await failRoute(page, '/api/system/time', 400, 'unbekannte Zeitzone', 'POST');
  await page.click('#tt-save');
  await page.locator('#tt-err', { hasText: 'unbekannte Zeitzone' }).waitFor();
  await assertClean(page, [reTime]);

  await open('tools/dns', '#dns-0');
  assert.match(await page.locator('#dns-managed').innerText(), /resolv\.conf|systemd-resolved/);
  await page.fill('#dns-0', '');
  await page.click('#dns-save');
  await page.locator('#dns-err', { hasText: 'Bitte mindestens den ersten Nameserver angeben.' }).waitFor();
  await page.fill('#dns-0', 'kein-dns');
  await page.click('#dns-save');
  await page.locator('#dns-err', { hasText: '"kein-dns" ist keine IP-Adresse' }).waitFor();
  await page.fill('#dns-0', '9.9.9.9');
  await page.click('#dns-save');
  await toastText('DNS-Server gespeichert').waitFor();
  await shoot(page, 'dns');
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/system\/dns$/]);

  await open('tools/power', 'button[data-op="reboot"]');
  await page.click('button[data-op="poweroff"]');
  assert.equal(await page.locator('#confirm-ok').innerText(), 'Herunterfahren');
  assert.match(await page.getAttribute('#confirm-ok', 'class'), /danger/);
  await closeDialog();
  // a scheduled power action shows its kind and time and can be cancelled
  await page.route((u) => u.pathname === '/api/system/power', (r) => r.fulfill({ json: { scheduled: true, mode: 'reboot', at: '2026-12-16T18:31:00Z' } }));
  await page.click('button[data-op="reboot"]');
  await confirm();
  await page.locator('.power-note', { hasText: 'Neustart geplant für' }).waitFor();
  await toastText('Neustart in 1 Minute angesetzt').waitFor();
  await shoot(page, 'power');
  await assertClean(page);
});

test('server information and components', async () => {
  await open('sysinfo', '.kv-list');
  const text = await page.locator('#si').innerText();
  assert.match(text, /Hostname[\s\S]*Betriebssystem[\s\S]*Kernel[\s\S]*Prozessor[\s\S]*Panel\s+Velmora Zuva 0\.10\.2 · Stand 17/);
  assert.equal(await page.getAttribute('a:has-text("Stand 17")', 'href'), '#/changelog');
  assert.ok(await page.locator('a[href="#/tools/time"]').count());
  await shoot(page, 'sysinfo', { full: true });
  await assertClean(page);
  const re = await failRoute(page, '/api/system/info', 502, 'Agent nicht erreichbar: Testfehler');
  await page.reload();
  await page.locator('#si .note.bad', { hasText: 'Agent nicht erreichbar: Testfehler' }).waitFor();
  await assertClean(page, [re]);

  await open('components', '#comp tbody tr');
  const groups = await page.locator('#comp tbody td:nth-child(3)').allInnerTexts();
  // grouped in the order the groups first appear
  assert.deepEqual([...new Set(groups)], ['Webserver', 'PHP', 'Datenbank', 'System', 'SSL', 'E-Mail']);
  await shoot(page, 'components');
  await assertClean(page);
  const re2 = await failRoute(page, '/api/system/components', 502, 'Agent nicht erreichbar: Testfehler');
  await page.reload();
  await page.locator('#comp .note.bad', { hasText: 'Agent nicht erreichbar: Testfehler' }).waitFor();
  await assertClean(page, [re2]);
});

test('task manager: filter, sorting, kill dialog with TERM and KILL, the reload after it', async () => {
  await open('tasks', '#tm-box tbody tr');
  assert.ok((await page.locator('#tm-box tbody tr').count()) <= 300);
  assert.match(await page.locator('#tm-count').innerText(), /\d+ Prozesse/);
  // find the agent by its PID in the filter
  const pid = String(p.procs.agent.pid);
  await page.fill('#tm-filter', pid);
  await page.locator('#tm-count', { hasText: 'von' }).waitFor();
  await page.locator(`button[data-kill="${pid}"]`).click();
  await dialog().waitFor();
  const kill = page.waitForRequest((r) => r.url().endsWith(`/api/tasks/${pid}/kill`));
  await page.click('button[data-sig="KILL"]');
  assert.deepEqual(JSON.parse((await kill).postData()), { signal: 'KILL' });
  // the agent protects itself; the refusal stays in the dialog
  await page.locator('#kill-err', { hasText: 'dieser Prozess kann nicht beendet werden' }).waitFor();
  await shoot(page, 'tasks-kill');
  await closeDialog();

  // a successful signal closes the dialog and reloads the list 0.8 s later
  await page.route((u) => /^\/api\/tasks\/\d+\/kill$/.test(u.pathname), (r) => r.fulfill({ json: { ok: true } }));
  await page.fill('#tm-filter', '');
  await page.locator('#tm-box button[data-kill]').first().click();
  const reload = page.waitForRequest((r) => r.url().endsWith('/api/tasks'));
  await page.click('button[data-sig="TERM"]');
  await toastText('beendet').waitFor();
  await reload;
  // sorting by PID, ascending
  await page.click('button[data-sort="pid"]');
  const pids = (await page.locator('#tm-box tbody td:nth-child(3)').allInnerTexts()).map(Number);
  assert.deepEqual(pids, pids.slice().sort((a, b) => a - b));
  await shoot(page, 'tasks');
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/tasks\/\d+\/kill$/]);
});

test('services: list, detail with configuration and problems, start and restart', async () => {
  await open('services', '#svc-list tbody tr');
  assert.equal(await page.locator('#svc-list tbody tr').count(), 3);
  await page.locator('#svc-list a', { hasText: 'ssh' }).click();
  await page.locator('h1', { hasText: 'ssh' }).waitFor();
  const text = await page.locator('#svc').innerText();
  assert.match(text, /läuft/);
  assert.match(text, /Läuft seit[\s\S]*Arbeitsspeicher\s+48 MB\s+PID 1234[\s\S]*Autostart[\s\S]*Automatische Neustarts/);
  assert.match(text, /Konfigurationstest\s+Konfiguration ist gültig\./);
  assert.match(text, /Letzte Probleme\s+\S+ ssh\[1234\]: \[warn\] Beispielwarnung/);
  await shoot(page, 'service', { full: true });
  await page.click('button[data-op="restart"]');
  await toastText('Dienst ssh neu gestartet').waitFor();
  await assertClean(page);
  const re = await failRoute(page, '/api/services/gibtsnicht', 400, 'unbekannter Dienst');
  await open('services/gibtsnicht', '#svc .note.bad');
  assert.equal(await page.locator('#svc .note.bad').innerText(), 'unbekannter Dienst');
  await assertClean(page, [re]);
});

test('statistics: figures, six charts, four ranges remembered, tooltip, processes, empty and failing history', async () => {
  await page.evaluate(() => localStorage.removeItem('stats-range'));
  await open('stats', '#ch-cpu svg');
  assert.equal(await page.getAttribute('button[data-range="24h"]', 'aria-pressed'), 'true');
  assert.equal(await page.locator('.chart svg').count(), 6);
  assert.ok((await page.locator('#ch-io rect.chart-bar').count()) > 10, 'disk I/O as bars');
  assert.equal(await page.locator('#ch-load .chart-ref').count(), 1, 'the line at the number of cores');
  assert.equal(await page.locator('.fig').count(), 4);
  assert.match(await page.locator('#ch-cpu .chart-xl').first().textContent(), /^\d\d:\d\d$/);
  // the tooltip follows the pointer
  const box = await page.locator('#ch-cpu svg').boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
  await waitFor('the tooltip', async () => (await page.getAttribute('#ch-cpu .chart-hover', 'visibility')) === 'visible');
  assert.match(await page.locator('#ch-cpu .chart-tip-v').textContent(), /^CPU: \d+ %$/);
  await page.locator('#st-top tbody tr').first().waitFor();
  await shoot(page, 'stats-24h', { full: true });

  // 30 days of 15-minute points: thinned to the pixels, day labels
  const req = page.waitForRequest((r) => r.url().includes('/api/stats/server?range=30d'));
  await page.click('button[data-range="30d"]');
  await req;
  await waitFor('day labels', async () => /^\d\d\.\d\d\.$/.test(await page.locator('#ch-cpu .chart-xl').first().textContent()));
  const d = await page.getAttribute('#ch-cpu .chart-line', 'd');
  assert.ok(d.split('L').length < 1000, 'the 30-day line is thinned');
  await shoot(page, 'stats-30d', { full: true });
  await page.reload();
  await page.locator('#ch-cpu svg').waitFor();
  assert.equal(await page.getAttribute('button[data-range="30d"]', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('stats-range'))), '30d');
  for (const r of ['1h', '7d']) {
    await page.click(`button[data-range="${r}"]`);
    await waitFor(r, async () => (await page.getAttribute(`button[data-range="${r}"]`, 'aria-pressed')) === 'true');
  }
  await assertClean(page);

  await page.route((u) => u.pathname === '/api/stats/server', (r) => r.fulfill({ json: { totals: { mem: 1, swap: 0, disk: 1, cpus: 2 }, points: [], now: {} } }));
  await page.reload();
  await page.locator('#ch-cpu .chart-empty', { hasText: 'Noch keine Messwerte – die erste Messung erfolgt nach einer Minute.' }).waitFor();
  assert.equal(await page.locator('.chart-empty').count(), 6);
  await shoot(page, 'stats-empty');
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  const re = await failRoute(page, '/api/stats/server', 500, 'Verlauf nicht lesbar');
  await page.reload();
  await page.locator('#st-err .note.bad', { hasText: 'Verlauf nicht lesbar' }).waitFor();
  await assertClean(page, [re]);
  await page.evaluate(() => localStorage.removeItem('stats-range'));
});

test('change notes: one card per level, the installed one marked, the planned items', async () => {
  await open('changelog', '.cl-card');
  const installed = page.locator('.cl-card.installed');
  assert.equal(await installed.count(), 1);
  assert.match(await installed.innerText(), /Stand 17[\s\S]*installiert/);
  assert.ok(await page.locator('.cl-card.planned', { hasText: 'Geplant' }).count());
  await shoot(page, 'changelog');
  await assertClean(page);
  const re = await failRoute(page, '/api/changelog', 500, 'Änderungen nicht lesbar');
  await page.reload();
  await page.locator('#cl .note.bad', { hasText: 'Änderungen nicht lesbar' }).waitFor();
  await assertClean(page, [re]);
});

test('account: contact data saved, refusals, password mismatch without the server, password change', async () => {
  await open('account', '#ct-form');
  assert.equal(await page.inputValue('#ct-country'), 'Deutschland');
  await page.fill('#ct-name', 'Erika Muster');
  await page.fill('#ct-email', 'Erika <erika@example.org>');
  await page.click('#ct-save');
  await page.locator('#ct-err', { hasText: 'ungültige E-Mail-Adresse' }).waitFor();
  await page.fill('#ct-email', 'erika@example.org');
  await page.fill('#ct-phone', '+49 30 123456');
  await page.click('#ct-save');
  await toastText('Kontaktdaten gespeichert').waitFor();

  let asked = false;
  page.on('request', (r) => { if (r.url().endsWith('/api/account/password')) asked = true; });
  await page.fill('#pw-old', 'egal-egal-egal');
  await page.fill('#pw-new', 'neues-passwort-1');
  await page.fill('#pw-again', 'neues-passwort-2');
  await page.click('#pw-save');
  await page.locator('#pw-err', { hasText: 'Die Passwörter stimmen nicht überein' }).waitFor();
  assert.equal(asked, false);
  await page.fill('#pw-again', 'neues-passwort-1');
  await page.click('#pw-save');
  await page.locator('#pw-err', { hasText: 'aktuelles Passwort ist falsch' }).waitFor();
  await shoot(page, 'account', { full: true });
  await page.reload();
  await page.locator('#ct-form').waitFor();
  assert.equal(await page.inputValue('#ct-name'), 'Erika Muster');
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/account\/(contact|password)$/]);
});

test('page weight: every view loaded on its own, compressed bytes over the wire', async () => {
  const views = ['dashboard', 'news', 'tools', 'tools/firewall', 'tools/ips', 'tools/time', 'tools/dns', 'tools/power', 'sysinfo',
    'components', 'tasks', 'services', 'services/ssh', 'stats', 'changelog', 'account', 'updates', 'support', 'support/neu'];
  const cdp = await p.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const urls = new Map(), sizes = new Map();
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, new URL(e.response.url).pathname));
  cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
  const out = {};
  for (const v of views) {
    urls.clear();
    sizes.clear();
    await page.goto('about:blank'); // a whole new load, not a change of the hash
    await page.goto(p.base + '/#/' + v);
    await page.locator('#page h1, #page .page-title').first().waitFor();
    await page.waitForLoadState('networkidle');
    let files = 0, api = 0, own = 0;
    for (const [id, file] of urls) {
      const n = sizes.get(id) || 0;
      if (file.startsWith('/api/')) api += n; else files += n;
      if (file.startsWith('/views/') && file !== '/views/index.js') own += n;
    }
    out[v] = { files, api, own };
  }
  await cdp.detach();
  const fsx = require('node:fs'), pathx = require('node:path');
  fsx.writeFileSync(pathx.join(require('./helpers').ARTIFACTS, 'view-weights.json'), JSON.stringify(out, null, 2));
  const largest = Object.entries(out).sort((a, b) => b[1].files - a[1].files)[0];
  console.log(`# page weight: dashboard ${out.dashboard.files} bytes of files; largest ${largest[0]} ${largest[1].files} bytes of files ` +
    `(${largest[1].own} of its own views) plus ${largest[1].api} bytes of API replies`);
  for (const w of Object.values(out)) assert.ok(w.files > 0);
  await assertClean(page, [/status of 5\d\d .* @ https:\/\/[^/]+\/api\/(support|updates)$/]);
});

test('with the agent stopped: the dashboard says so, the services page shows the error', async () => {
  await p.stopAgent();
  await open('dashboard', '.scard');
  await page.locator('.scard.bad', { hasText: 'Agent fehlt' }).waitFor();
  const note = await page.locator('#dash .note.bad').first().innerText();
  assert.ok(note.length > 5, 'the agent error as a note');
  await shoot(page, 'dashboard-no-agent');
  await open('services', '#svc-list .note.bad');
  assert.equal(await page.locator('#svc-list .note.bad').innerText(), note);
  await assertClean(page, [/status of 502 .* @ https:\/\/[^/]+\/api\/(services|activity\/feed)$/]);
});
