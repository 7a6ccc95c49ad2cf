#!/usr/bin/env node
// Live console under load: N open console streams (Server-Sent Events) on one
// panel, all following one server's log. Prints the web panel's memory per
// stream (PSS and anonymous memory from smaps_rollup) and the delay from a
// line's write to its arrival at each stream. A benchmark: it prints figures
// and asserts nothing.
//
// Usage: node bench/console.js [build-dir]     (default: build)
// Settings: BENCH_STREAMS (50), BENCH_LINES (20)
//
// The panel counts all of loopback as one client (32 connections at most), so
// the streams are spread over this machine's other addresses too.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const https = require('node:https');
const { spawn, execFileSync } = require('node:child_process');

const BUILD = process.argv[2] || 'build';
const EXE = path.resolve(__dirname, '..', BUILD, 'redazedivu');
const STREAMS = Number(process.env.BENCH_STREAMS || 50);
const LINES = Number(process.env.BENCH_LINES || 20);
const PER_SESSION = 4;
const PER_ADDRESS = 30;
const ID = 'be0c41';
const PASSWORD = 'bench-geheim-123';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function memory(pid) {
  const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (k) => Number((new RegExp('^' + k + ':\\s+(\\d+)', 'm').exec(t) || [0, 0])[1]);
  return { pss: kb('Pss'), anon: kb('Anonymous'), rss: kb('Rss') };
}

function request(host, port, method, pathname, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host, port, method, path: pathname, headers, rejectUnauthorized: false }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ res, data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function openStream(host, port, cookie, onEvent) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host, port, path: '/api/game/servers/' + ID + '/console', rejectUnauthorized: false,
      headers: { Cookie: cookie, Accept: 'text/event-stream' }, agent: false }, (res) => {
      if (res.statusCode !== 200) return reject(new Error('stream refused: ' + res.statusCode));
      let buf = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buf += d;
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          const m = /^data: (.*)$/m.exec(block);
          if (m) onEvent(JSON.parse(m[1]));
        }
      });
      resolve(req);
    });
    req.on('error', reject);
  });
}

async function main() {
  if (!fs.existsSync(EXE)) throw new Error('missing ' + EXE + ': build the redazedivu target first');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'console-bench-'));
  const env = { ...process.env, PANEL_DRYRUN: '1', PANEL_VENDOR_URL: 'http://127.0.0.1:9' };
  for (const d of ['etc', 'data', 'log', 'run', 'srv', 'opt']) {
    fs.mkdirSync(path.join(root, d));
    env['PANEL_' + d.toUpperCase()] = path.join(root, d);
  }
  const port = await freePort();
  env.PANEL_LISTEN = ':' + port;
  execFileSync(EXE, ['admin', 'passwd', 'admin', PASSWORD], { env, stdio: 'pipe' });
  const storeFile = path.join(root, 'data', 'store.json');
  const st = JSON.parse(fs.readFileSync(storeFile, 'utf8'));
  st.servers = [{ id: ID, name: 'Bench', game: 'paper', version: '1.21.4', port: 25565, ram: 2048, created: '2026-12-01T10:00:00Z' }];
  fs.writeFileSync(storeFile, JSON.stringify(st));
  const logDir = path.join(root, 'srv', 'servers', ID, 'logs');
  fs.mkdirSync(logDir, { recursive: true });
  const logFile = path.join(logDir, 'latest.log');
  let seedText = '';
  for (let i = 0; i < 300; i++) seedText += `[10:00:00] [Server thread/INFO]: Zeile ${i} ${'x'.repeat(60)}\n`;
  fs.writeFileSync(logFile, seedText);

  const procs = [];
  const stop = () => { for (const c of procs) if (c.exitCode === null) c.kill('SIGTERM'); };
  process.on('exit', () => { stop(); fs.rmSync(root, { recursive: true, force: true }); });
  const agent = spawn(EXE, ['agent'], { env, stdio: 'ignore' });
  procs.push(agent);
  for (let i = 0; i < 100 && !fs.readdirSync(path.join(root, 'run')).some((f) => f.endsWith('.sock')); i++) await sleep(50);
  const serve = spawn(EXE, ['serve'], { env, stdio: 'ignore' });
  procs.push(serve);
  for (let i = 0; i < 200; i++) {
    try { await request('127.0.0.1', port, 'GET', '/api/health', {}); break; } catch (e) { await sleep(50); }
  }

  // the machine's addresses: each counts as its own client
  const hosts = ['127.0.0.1'];
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list) if (!a.internal && !a.address.startsWith('fe80')) hosts.push(a.address);
  }
  const capacity = hosts.length * PER_ADDRESS;
  const n = Math.min(STREAMS, capacity);
  if (n < STREAMS) console.log(`only ${n} streams: ${hosts.length} address(es) of ${PER_ADDRESS} connections`);

  const cookies = [];
  for (let i = 0; i < Math.ceil(n / PER_SESSION); i++) {
    const { res } = await request('127.0.0.1', port, 'POST', '/api/login',
      { 'X-Requested-With': 'panel', 'Content-Type': 'application/json' }, JSON.stringify({ user: 'admin', password: PASSWORD }));
    cookies.push(res.headers['set-cookie'][0].split(';')[0]);
  }
  const arrivals = new Map(); // line token -> arrival times
  const onEvent = (e) => {
    if (e.reset || !e.text) return;
    for (const l of e.text.split('\n')) {
      const m = /bench-(\d+)/.exec(l);
      if (m) arrivals.get(m[1]).push(process.hrtime.bigint());
    }
  };
  const reqs = [];
  reqs.push(await openStream(hosts[0], port, cookies[0], onEvent));
  await sleep(1500);
  const base = { serve: memory(serve.pid), agent: memory(agent.pid) };
  for (let i = 1; i < n; i++) {
    const host = hosts[Math.floor(i / PER_ADDRESS) % hosts.length];
    reqs.push(await openStream(host.includes(':') ? host : host, port, cookies[Math.floor(i / PER_SESSION)], onEvent));
  }
  await sleep(1500);
  const full = { serve: memory(serve.pid), agent: memory(agent.pid) };

  const delays = [];
  for (let k = 0; k < LINES; k++) {
    arrivals.set(String(k), []);
    const t0 = process.hrtime.bigint();
    fs.appendFileSync(logFile, `[10:01:00] [Server thread/INFO]: bench-${k}\n`);
    for (let w = 0; w < 100 && arrivals.get(String(k)).length < n; w++) await sleep(10);
    const got = arrivals.get(String(k));
    for (const t of got) delays.push(Number(t - t0) / 1e6);
    if (got.length < n) console.log(`line ${k}: only ${got.length} of ${n} streams within 1 s`);
    await sleep(100);
  }
  const after = { serve: memory(serve.pid) };
  delays.sort((a, b) => a - b);
  const q = (f) => delays[Math.min(delays.length - 1, Math.floor(f * delays.length))].toFixed(1);
  const per = (k) => ((full.serve[k] - base.serve[k]) / (n - 1)).toFixed(1);
  console.log(`streams: ${n} (one server, ${cookies.length} sessions, ${hosts.length} client addresses)`);
  console.log(`serve with 1 stream:  PSS ${base.serve.pss} KiB, anonymous ${base.serve.anon} KiB`);
  console.log(`serve with ${n} streams: PSS ${full.serve.pss} KiB, anonymous ${full.serve.anon} KiB` +
    ` (after ${LINES} lines: PSS ${after.serve.pss} KiB)`);
  console.log(`per stream: PSS ${per('pss')} KiB, anonymous ${per('anon')} KiB`);
  console.log(`agent: PSS ${base.agent.pss} -> ${full.agent.pss} KiB (one follower for all streams)`);
  console.log(`write to client, ${delays.length} arrivals: median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${delays[delays.length - 1].toFixed(1)} ms`);
  for (const r of reqs) r.destroy();
  stop();
}

main().catch((e) => { console.error(e); process.exit(1); });
