// The files tab of a server page in real Chromium against the real
// executable (agent and web panel in test mode, whose file actions work on
// the test's own server folder): browsing, the editor with its line ends and
// its refusal of a stale save, uploads of several files with progress,
// downloads, a new folder, renaming, deleting after the confirmation, and
// what a game user planted (a link to a file outside, a FIFO, a name with a
// line break) shown without being followed.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startPanel, openPage, assertClean, shoot, login, waitFor } = require('./helpers');

const ID = 'f11e5a';
let p, page, dir;

before(async () => {
  p = await startPanel({
    seed: (st) => {
      st.servers = [{ id: ID, name: 'Dateien-Test', game: 'paper', version: '1.21.4', port: 25565, ram: 2048,
        created: '2026-12-01T10:00:00Z' }];
    },
  });
  dir = path.join(p.env.PANEL_SRV, 'servers', ID);
  fs.mkdirSync(path.join(dir, 'world', 'region'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'plugins'));
  fs.writeFileSync(path.join(dir, 'server.properties'), 'motd=Grüße\r\nmax-players=20\r\n');
  fs.writeFileSync(path.join(dir, 'world', 'level.dat'), Buffer.alloc(4096, 7));
  fs.writeFileSync(path.join(dir, 'outside.txt'), 'nur drinnen');
  fs.symlinkSync('/etc/passwd', path.join(dir, 'passwd-link'));
  execFileSync('mkfifo', [path.join(dir, 'pipe')]);
  fs.writeFileSync(path.join(dir, 'zeile\numbruch.txt'), 'x');
  page = await openPage(p);
  await login(page, p.base);
});
after(async () => {
  if (p) await p.stop();
});

const rows = () => page.locator('.gs-files-table tbody tr');
const dialog = () => page.locator('#modal[open]');
const rowOf = (name) => page.locator('.gs-files-table tbody tr', { hasText: name });

test('the files tab lists the folder, planted entries shown but not followed', async () => {
  await page.goto(p.base + '/#/server/' + ID);
  await page.locator('#sv-tab-files').click();
  await page.locator('.gs-files-table').waitFor();
  const text = await page.locator('.gs-files-table').innerText();
  assert.match(text, /plugins/);
  assert.match(text, /world/);
  assert.match(text, /server\.properties/);
  assert.match(await rowOf('passwd-link').innerText(), /Link/);
  assert.equal(await rowOf('passwd-link').locator('a[download]').count(), 0);
  assert.match(await rowOf('pipe').innerText(), /Sonderdatei/);
  assert.match(await rowOf('umbruch').innerText(), /ungültiger Name/);
  assert.equal(await rowOf('umbruch').locator('button').count(), 0);
  // folders first
  assert.match(await rows().first().innerText(), /plugins/);
  await page.locator('button[data-open="world"]').click();
  await waitFor('the world folder', async () => /level\.dat/.test(await page.locator('.gs-files-table').innerText()));
  assert.match(await page.locator('#fm-crumbs').innerText(), /Server \/ world/);
  await page.locator('button[data-crumb=""]').click();
  await waitFor('back at the top', async () => /server\.properties/.test(await page.locator('.gs-files-table').innerText()));
  await shoot(page, 'server-files', { full: true });
  await assertClean(page);
});

test('the editor keeps CRLF and refuses a save over a change made meanwhile', async () => {
  await page.locator('button[data-edit="server.properties"]').click();
  await dialog().waitFor();
  assert.match(await dialog().innerText(), /CRLF/);
  assert.equal(await page.inputValue('#fm-text'), 'motd=Grüße\nmax-players=20\n');
  await page.fill('#fm-text', 'motd=Hallo Welt\nmax-players=20\n');
  await shoot(page, 'server-files-editor');
  await page.click('#fm-save');
  await dialog().waitFor({ state: 'detached' }).catch(() => {});
  await waitFor('the save', () => fs.readFileSync(path.join(dir, 'server.properties'), 'utf8') === 'motd=Hallo Welt\r\nmax-players=20\r\n');

  // opened, then changed on disk by the game, then saved: refused
  await page.locator('button[data-edit="server.properties"]').click();
  await dialog().waitFor();
  fs.writeFileSync(path.join(dir, 'server.properties'), 'motd=vom Spiel\r\n');
  await page.fill('#fm-text', 'motd=meins\n');
  await page.click('#fm-save');
  await waitFor('the refusal', async () => /inzwischen geändert/.test(await page.locator('#fm-err').innerText()));
  assert.equal(fs.readFileSync(path.join(dir, 'server.properties'), 'utf8'), 'motd=vom Spiel\r\n');
  await page.keyboard.press('Escape');
});

test('several files upload with progress, a file and a folder download', async () => {
  const up = path.join(p.root, 'up');
  fs.mkdirSync(up);
  fs.writeFileSync(path.join(up, 'plugin.jar'), Buffer.alloc(3 << 20, 1));
  fs.writeFileSync(path.join(up, 'notiz.txt'), 'hallo');
  await page.setInputFiles('#fm-upload', [path.join(up, 'plugin.jar'), path.join(up, 'notiz.txt')]);
  await waitFor('both uploads', () => fs.existsSync(path.join(dir, 'notiz.txt')) && fs.existsSync(path.join(dir, 'plugin.jar')));
  assert.equal(fs.statSync(path.join(dir, 'plugin.jar')).size, 3 << 20);
  await waitFor('the listing', async () => /plugin\.jar/.test(await page.locator('.gs-files-table').innerText()));
  assert.equal(fs.readdirSync(dir).filter((n) => n.startsWith('.redazedivu-upload-')).length, 0);

  // the same name again: asked before it is replaced
  fs.writeFileSync(path.join(up, 'notiz.txt'), 'neu');
  await page.setInputFiles('#fm-upload', [path.join(up, 'notiz.txt')]);
  await dialog().waitFor();
  assert.match(await dialog().innerText(), /Ersetzen/);
  await page.click('#confirm-ok');
  await waitFor('the replacement', () => fs.readFileSync(path.join(dir, 'notiz.txt'), 'utf8') === 'neu');

  // an upload cancelled half-way leaves no hidden file behind
  await page.evaluate(async (url) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    xhr.setRequestHeader('X-Requested-With', 'panel');
    await new Promise((resolve) => {
      xhr.upload.onprogress = (ev) => { if (ev.loaded > (4 << 20)) { xhr.abort(); resolve(); } };
      xhr.onerror = xhr.onabort = xhr.onload = resolve;
      xhr.send(new Blob([new Uint8Array(64 << 20)]));
    });
  }, p.base + '/api/game/servers/' + ID + '/files/upload?path=abgebrochen.bin');
  await waitFor('the hidden file removed', () => !fs.readdirSync(dir).some((n) => n.startsWith('.redazedivu-upload-')));
  assert.ok(!fs.existsSync(path.join(dir, 'abgebrochen.bin')));

  const [dl] = await Promise.all([page.waitForEvent('download'), rowOf('notiz.txt').locator('a[download]').click()]);
  assert.equal(dl.suggestedFilename(), 'notiz.txt');
  assert.equal(fs.readFileSync(await dl.path(), 'utf8'), 'neu');
  const [zip] = await Promise.all([page.waitForEvent('download'), rowOf('world').locator('a[download]').click()]);
  assert.equal(zip.suggestedFilename(), 'world.zip');
  const bytes = fs.readFileSync(await zip.path());
  assert.equal(bytes.readUInt32LE(0), 0x04034b50);
  assert.equal(bytes.readUInt32LE(bytes.length - 22), 0x06054b50);
});

test('new folder, rename into it, delete after the confirmation', async () => {
  await page.click('#fm-mkdir');
  await dialog().waitFor();
  await page.fill('#fm-ask-v', 'archiv');
  await page.keyboard.press('Enter');
  await waitFor('the folder', () => fs.existsSync(path.join(dir, 'archiv')));
  await waitFor('its row', async () => (await page.locator('button[data-open="archiv"]').count()) === 1);

  await page.locator('button[data-move="notiz.txt"]').click();
  await dialog().waitFor();
  await page.fill('#fm-ask-v', 'archiv/notiz-alt.txt');
  await page.keyboard.press('Enter');
  await waitFor('the move', () => fs.existsSync(path.join(dir, 'archiv', 'notiz-alt.txt')));

  await page.locator('button[data-delete="archiv"]').click();
  await dialog().waitFor();
  assert.match(await dialog().innerText(), /mit allem Inhalt/);
  await page.click('#modal .modal-foot [data-close]');
  assert.ok(fs.existsSync(path.join(dir, 'archiv')));
  await page.locator('button[data-delete="archiv"]').click();
  await dialog().waitFor();
  await page.click('#confirm-ok');
  await waitFor('the removal', () => !fs.existsSync(path.join(dir, 'archiv')));
  // what the link pointed to is untouched
  assert.ok(fs.readFileSync('/etc/passwd', 'utf8').length > 0);
  // the two refusals the earlier steps provoked (a stale save, an upload
  // over an existing name before the question)
  await assertClean(page, [/status of 400 .* @ https:\/\/[^/]+\/api\/game\/servers\/f11e5a\/files\/(text|upload\?path=notiz\.txt)$/]);
});
