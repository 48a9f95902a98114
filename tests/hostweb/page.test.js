// The host's page in a real headless Chromium (Debian's), driven with playwright-core, against
// kavro-board-host on 127.0.0.1. Link clients are the project's own: kavro-link-send switches
// outputs and reads, kavro-test watch sees input changes through the board library.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const BIN = process.env.KAVRO_BIN_DIR || path.join(__dirname, '../../build/bin');
// Where the screenshots go; KAVRO_HOSTWEB_SHOTS=docs renews the README's.
const SHOTS = process.env.KAVRO_HOSTWEB_SHOTS || os.tmpdir();
const CHROMIUM = process.env.KAVRO_CHROMIUM || '/usr/bin/chromium';

function startHost(args) {
  const web = args.includes('--http') ? [] : ['--http', '127.0.0.1:0'];
  const proc = spawn(path.join(BIN, 'kavro-board-host'),
                     ['--port', '0', '--consecutive-ports', '--no-udp', ...web, ...args],
                     {stdio: ['pipe', 'pipe', 'pipe']});
  let err = '';
  proc.stderr.on('data', d => { err += d; });
  return new Promise((resolve, reject) => {
    const host = {proc, ports: [], http: 0};
    const lines = readline.createInterface({input: proc.stdout});
    lines.on('line', line => {
      if (line.startsWith('listening ')) host.ports.push(+line.split(':').pop());
      if (line.startsWith('http ')) {
        host.http = +line.split(':').pop();
        resolve(host);
      }
    });
    proc.on('exit', code => reject(new Error(`the host ended (${code}): ${err}`)));
  });
}

async function stopHost(host) {
  if (host.proc.exitCode !== null) return;
  const gone = new Promise(r => host.proc.once('exit', r));
  host.proc.kill('SIGTERM');
  await gone;
}

async function api(host, method, p, body) {
  const res = await fetch(`http://127.0.0.1:${host.http}${p}`, {
    method, headers: body ? {'Content-Type': 'application/json'} : {},
    body: body ? JSON.stringify(body) : undefined});
  assert.equal(res.status, 200, `${method} ${p}`);
  return res.json();
}

function linkSend(port, ...words) {
  const p = spawnSync(path.join(BIN, 'kavro-link-send'),
                      ['--timeout', '700', `127.0.0.1:${port}`, ...words],
                      {encoding: 'utf8', timeout: 20000});
  return p.status;
}

// kavro-test watch on a card for some seconds: its printed changes.
function watch(port, seconds) {
  const proc = spawn(path.join(BIN, 'kavro-test'),
                     ['--net', `127.0.0.1:${port}`, 'watch', '--for', String(seconds)],
                     {stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  proc.stdout.on('data', d => { out += d; });
  return new Promise(resolve => proc.on('exit', () => resolve(out)));
}

const tile = n => `.tile[data-card="${n}"]`;
const sleep = ms => new Promise(r => setTimeout(r, ms));

let browser, page, host;

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync']});
  host = await startHost(['--cards', '16']);
  page = await browser.newPage({viewport: {width: 1440, height: 900}, locale: 'en-US'});
  page.on('pageerror', e => { throw e; });
});

after(async () => {
  if (host) await stopHost(host);
  if (browser) await browser.close();
});

test('the page shows every card and follows the host', async () => {
  await page.goto(`http://127.0.0.1:${host.http}/`);
  await page.waitForSelector('#status.live');
  assert.equal(await page.locator('.tile').count(), 16);
  for (const [n, port] of host.ports.entries())
    assert.match(await page.locator(`${tile(n)} .head`).innerText(), new RegExp(`:${port}\\b`));
  assert.equal(await page.locator(`${tile(0)} .in button.lamp`).count(), 32);
});

test('a click on an input lamp is an input change for a link client', async () => {
  const seen = watch(host.ports[3], 6);
  // The page shows the client once it is connected.
  await page.waitForSelector(`${tile(3)} .clients:has-text("1 client")`);
  await page.click(`${tile(3)} .in .lamp[data-bit="5"]`);
  await page.waitForSelector(`${tile(3)} .in .lamp[data-bit="5"].on`);
  const out = await seen;
  assert.match(out, /\bin5=1\b/, out);
  assert.doesNotMatch(out, /\bin\d+=0\b/, out);
  // The lamp lit is the only one, and on that card only.
  assert.equal(await page.locator('.in .lamp.on').count(), 1);
});

test('an output switched by a link client lights its lamp', async () => {
  assert.equal(linkSend(host.ports[7], 'set', '3'), 0);
  await page.waitForSelector(`${tile(7)} .out .lamp:nth-child(4).on`);
  assert.equal(await page.locator('.out .lamp.on').count(), 1);
  assert.equal(linkSend(host.ports[7], 'clear', '3'), 0);
  await page.waitForSelector(`${tile(7)} .out .lamp.on`, {state: 'detached'});
});

test('a fault button makes the card silent for a link client', async () => {
  await page.fill('#duration', '2500');
  await page.click(`${tile(2)} button[data-fault="silent"]`);
  await page.waitForSelector(`${tile(2)}.faulty .badge:has-text("Silent")`);
  assert.equal(linkSend(host.ports[2], 'read'), 1, 'a silent card answers nothing');
  assert.equal(linkSend(host.ports[5], 'read'), 0, 'the other cards answer');
  await page.waitForSelector(`${tile(2)} .badge`, {state: 'detached', timeout: 6000});
  assert.equal(linkSend(host.ports[2], 'read'), 0);
});

test('screenshots in English and Chinese', async () => {
  // A few things going on: lamps lit, a moving input, a fault, a client, the log.
  for (const bit of [0, 2, 3, 9, 17])
    await api(host, 'PUT', `/api/cards/0/inputs/${bit}`, {level: 1});
  await api(host, 'PUT', '/api/cards/4/inputs', {word: '0x0f0000f1'});
  await api(host, 'POST', '/api/cards/1/squares', {input: 6, period_ms: 400});
  await api(host, 'POST', '/api/cards/6/faults', {kind: 'delay', delay_ms: 200, ms: 0});
  assert.equal(linkSend(host.ports[1], 'set', '0', 'set', '12'), 0);
  const client = watch(host.ports[5], 3);
  await page.waitForSelector(`${tile(5)} .clients:has-text("1 client")`);
  await page.click('#lang-en');
  await page.screenshot({path: path.join(SHOTS, 'host-web-en.png')});
  await page.click('#lang-zh');
  await page.waitForSelector('#status:has-text("已连接")');
  assert.match(await page.locator(`${tile(6)} .badge`).innerText(), /延迟/);
  await page.screenshot({path: path.join(SHOTS, 'host-web-zh.png')});
  await page.click('#lang-en');
  await client;
  await api(host, 'DELETE', '/api/cards/6/faults');
  await api(host, 'DELETE', '/api/cards/1/inputs/6');
});

test('the page reconnects by itself after the host restarts', async () => {
  const port = host.http;
  await stopHost(host);
  await page.waitForSelector('#status:not(.live)');
  host = await startHost(['--cards', '16', '--http', `127.0.0.1:${port}`]);
  await page.waitForSelector('#status.live', {timeout: 15000});
  // A new host: its state, not the old one's, and its events.
  await page.waitForSelector('.in .lamp.on', {state: 'detached'});
  await api(host, 'PUT', '/api/cards/9/inputs/30', {level: 1});
  await page.waitForSelector(`${tile(9)} .in .lamp[data-bit="30"].on`);
});

test('256 cards at 10,000 changes a second: drawn once a frame, nothing lost', async () => {
  const scenario = path.join(os.tmpdir(), `kavro-hostweb-${process.pid}.yaml`);
  fs.writeFileSync(scenario, 'cards:\n' +
    '  - inputs: [{input: 0-1, square: {period_ms: 100, duty: 0.5}}]\n'.repeat(256));
  const big = await startHost(['--scenario', scenario]);
  const busy = await browser.newPage({viewport: {width: 1440, height: 900}});
  try {
    await busy.goto(`http://127.0.0.1:${big.http}/`);
    await busy.waitForSelector('#status.live', {timeout: 15000});
    assert.equal(await busy.locator('.tile').count(), 256);
    const frames = await busy.evaluate(() => new Promise(resolve => {
      const start = {...window.kavroPage};
      let frames = 0;
      const count = () => { frames++; requestAnimationFrame(count); };
      requestAnimationFrame(count);
      setTimeout(() => resolve({frames, draws: window.kavroPage.draws - start.draws,
                                events: window.kavroPage.events - start.events}), 3000);
    }));
    assert.ok(frames.events > 10000, JSON.stringify(frames));
    assert.ok(frames.draws <= frames.frames + 1, JSON.stringify(frames));
    // Still usable: a click goes through while the flood goes on.
    await busy.click(`${tile(200)} .in .lamp[data-bit="31"]`);
    await busy.waitForSelector(`${tile(200)} .in .lamp[data-bit="31"].on`);
    // Once the inputs stand still, every lamp shows what the host has.
    for (let n = 0; n < 256; n++)
      for (const bit of [0, 1]) big.proc.stdin.write(`release ${n} ${bit}\n`);
    await sleep(500);
    const cards = (await api(big, 'GET', '/api/cards')).cards;
    await busy.waitForFunction(words => {
      const tiles = document.querySelectorAll('.tile');
      return words.every((w, n) => {
        let lit = 0;
        tiles[n].querySelectorAll('.in .lamp').forEach((el, b) => {
          if (el.classList.contains('on')) lit |= 1 << b;
        });
        return (lit >>> 0) === w;
      });
    }, cards.map(c => c.inputs.word), {timeout: 15000});
    assert.equal(await busy.evaluate(() => window.kavroPage.snapshots), 1, 'no events lost');
  } finally {
    await busy.close();
    await stopHost(big);
    fs.rmSync(scenario, {force: true});
  }
});
