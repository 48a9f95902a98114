// The board host's page: a tile per card, following the host's event stream. Events only
// change the state below; the screen is drawn from it at most once per animation frame, so a
// flood of changes costs one draw a frame however many arrive.
'use strict';

const TEXTS = {
  en: {
    title: 'KAVRO board host', connecting: 'connecting…', live: 'live',
    reconnecting: 'reconnecting…', show: 'Show cards', filterHint: 'all, or 0-3, 7',
    duration: 'Fault ms', delay: 'Delay ms', every: 'Every Nth', events: 'Events',
    clear: 'Clear', tokenAsk: 'This host wants a token', tokenUse: 'Use', card: 'Card',
    in: 'In', out: 'Out', input: 'input', noClients: 'no clients', colon: ': ',
    clients: n => n === 1 ? '1 client' : `${n} clients`,
    summary: (shown, all, clients) =>
      `${shown} of ${all} cards · ${clients} ${clients === 1 ? 'client' : 'clients'}`,
    rate: n => `${n} events/s`,
    drop: 'Drop', restart: 'Restart', refuse: 'Refuse', silent: 'Silent', stall: 'Stall',
    delayFault: 'Delay', corrupt: 'Corrupt', duplicate: 'Duplicate', bytewise: 'Bytewise',
    off: 'All off',
    faultTips: {
      drop: 'drop every client', restart: 'restart the firmware',
      refuse: 'refuse new connections for the fault ms', silent: 'send nothing for the fault ms',
      stall: 'read nothing for the fault ms', delayFault: 'send every frame the delay ms later',
      corrupt: 'a bad checksum in every Nth frame', duplicate: 'every Nth frame twice',
      bytewise: 'one byte per write', off: 'end every fault'
    },
    evInput: (b, l) => `in ${b} → ${l}`,
    evOutput: (b, l) => `out ${b} → ${l}`,
    evConnect: (c, p) => `client ${c} from ${p}`,
    evDisconnect: c => `client ${c} left`,
    evFault: (f, on) => `fault ${f} ${on ? 'begins' : 'ends'}`,
    evLost: n => `${n} events lost: reloading the cards`,
    driven: {
      level: d => `held at ${d.level}`, square: d => `square wave, ${d.period_ms} ms`,
      sequence: d => `sequence of ${d.steps.length} steps${d.repeat ? ', repeated' : ''}`,
      wire: d => `follows card ${d.from_card} output ${d.output}`
    }
  },
  zh: {
    title: 'KAVRO 板卡主机', connecting: '正在连接…', live: '已连接',
    reconnecting: '正在重新连接…', show: '显示板卡', filterHint: '全部，或 0-3, 7',
    duration: '故障时长 ms', delay: '延迟 ms', every: '每第 N 帧', events: '事件',
    clear: '清除', tokenAsk: '此主机需要令牌', tokenUse: '使用', card: '板卡',
    in: '输入', out: '输出', input: '输入', noClients: '无客户端', colon: '：',
    clients: n => `${n} 个客户端`,
    summary: (shown, all, clients) => `显示 ${shown} / ${all} 块板卡 · ${clients} 个客户端`,
    rate: n => `${n} 事件/秒`,
    drop: '断开', restart: '重启', refuse: '拒绝连接', silent: '静默', stall: '停止读取',
    delayFault: '延迟', corrupt: '校验错', duplicate: '重复帧', bytewise: '逐字节',
    off: '全部解除',
    faultTips: {
      drop: '断开所有客户端', restart: '重启固件', refuse: '在故障时长内拒绝新连接',
      silent: '在故障时长内不发送任何帧', stall: '在故障时长内不读取命令',
      delayFault: '每帧推迟“延迟 ms”发送', corrupt: '每第 N 帧校验和错误',
      duplicate: '每第 N 帧发送两次', bytewise: '每次只写一个字节', off: '解除所有故障'
    },
    evInput: (b, l) => `输入 ${b} → ${l}`,
    evOutput: (b, l) => `输出 ${b} → ${l}`,
    evConnect: (c, p) => `客户端 ${c} 接入 ${p}`,
    evDisconnect: c => `客户端 ${c} 已断开`,
    evFault: (f, on) => `故障 ${f} ${on ? '开始' : '结束'}`,
    evLost: n => `丢失 ${n} 个事件：重新读取板卡`,
    driven: {
      level: d => `固定为 ${d.level}`, square: d => `方波，周期 ${d.period_ms} ms`,
      sequence: d => `${d.steps.length} 步序列${d.repeat ? '，循环' : ''}`,
      wire: d => `跟随板卡 ${d.from_card} 的输出 ${d.output}`
    }
  }
};
const FAULTS = ['drop', 'restart', 'refuse', 'silent', 'stall', 'delayFault', 'corrupt',
                'duplicate', 'bytewise'];
const LOG_LINES = 400;
const BITS = 32;

const $ = id => document.getElementById(id);
let lang = localStorage.getItem('kavro-lang') ||
           (navigator.language.toLowerCase().startsWith('zh') ? 'zh' : 'en');
let T = TEXTS[lang];
let token = sessionStorage.getItem('kavro-token') || '';
if (location.hash.startsWith('#token=')) {
  token = decodeURIComponent(location.hash.slice(7));
  sessionStorage.setItem('kavro-token', token);
  history.replaceState(null, '', location.pathname);
}

// What the page knows of the cards; the drawing reads it.
const state = {
  cards: [],           // {card, address, port, mac, inputs, outputs, clients: Map, faults: Set, driven: Map}
  layout: '',          // which cards the tiles were built for
  filter: null,        // a Set of card numbers, or null for all
  log: new Array(LOG_LINES), logNext: 0, logCount: 0,
  counted: 0
};
const dirty = {cards: new Set(), all: false, log: false, summary: false};
// Counts for a look from outside (the tests, the console): draws, events taken, snapshots.
const counts = window.kavroPage = {draws: 0, events: 0, snapshots: 0};
let tiles = [];        // per card: {el, inLamps, outLamps, info, shownIn, shownOut, ...}
let frameAsked = false;

function draw() {
  frameAsked = false;
  counts.draws++;
  if (dirty.all) {
    buildTiles();
    dirty.all = false;
    dirty.cards.clear();
    for (let i = 0; i < state.cards.length; i++) dirty.cards.add(i);
  }
  for (const i of dirty.cards) drawCard(i);
  dirty.cards.clear();
  if (dirty.log) drawLog();
  if (dirty.summary) drawSummary();
  dirty.log = dirty.summary = false;
}

function redraw() {
  if (!frameAsked) {
    frameAsked = true;
    requestAnimationFrame(draw);
  }
}

function esc(s) {
  return String(s).replace(/[&<>"']/g, c => ({'&': '&amp;', '<': '&lt;', '>': '&gt;',
                                              '"': '&quot;', "'": '&#39;'})[c]);
}

function buildTiles() {
  const html = [];
  for (const c of state.cards) {
    const lamps = (kind, tag) => {
      let s = '';
      for (let b = 0; b < BITS; b++)
        s += tag === 'button'
          ? `<button type="button" class="lamp" data-card="${c.card}" data-bit="${b}"></button>`
          : `<span class="lamp" title="${b}"></span>`;
      return s;
    };
    html.push(`<div class="tile" data-card="${c.card}">
<div class="head"><b>${esc(T.card)} ${c.card}</b><span class="addr">${esc(c.address)}:${c.port}</span>
<span class="addr mac">${esc(c.mac)}</span></div>
<div class="row in"><span class="name">${esc(T.in)}</span><div class="lamps">${lamps('in', 'button')}</div></div>
<div class="row out"><span class="name">${esc(T.out)}</span><div class="lamps">${lamps('out', 'span')}</div></div>
<div class="info"><span class="clients"></span><span class="faults"></span></div>
<div class="buttons">${FAULTS.map(f => `<button type="button" data-card="${c.card}" data-fault="${f}" title="${esc(T.faultTips[f])}">${esc(T[f])}</button>`).join('')}<button type="button" class="off" data-card="${c.card}" data-fault="off" title="${esc(T.faultTips.off)}">${esc(T.off)}</button></div>
</div>`);
  }
  const box = $('cards');
  box.innerHTML = html.join('');
  tiles = Array.from(box.children, el => ({
    el,
    inLamps: el.querySelectorAll('.in .lamp'),
    outLamps: el.querySelectorAll('.out .lamp'),
    clients: el.querySelector('.clients'),
    faults: el.querySelector('.faults'),
    shownIn: 0, shownOut: 0, shownDriven: '', shownClients: null, shownFaults: null
  }));
  applyFilter();
}

function drawCard(i) {
  const c = state.cards[i], t = tiles[i];
  if (!c || !t) return;
  const lamps = (list, word, shown) => {
    let diff = (word ^ shown) >>> 0;
    while (diff) {
      const b = 31 - Math.clz32(diff);
      list[b].classList.toggle('on', ((word >>> b) & 1) === 1);
      diff &= ~(1 << b);
    }
  };
  lamps(t.inLamps, c.inputs, t.shownIn);
  lamps(t.outLamps, c.outputs, t.shownOut);
  t.shownIn = c.inputs;
  t.shownOut = c.outputs;
  const driven = Array.from(c.driven.keys()).join(',');
  if (driven !== t.shownDriven) {
    t.shownDriven = driven;
    t.inLamps.forEach((el, b) => {
      const d = c.driven.get(b);
      el.classList.toggle('driven', !!d && d.kind !== 'level');
      el.title = `${T.input} ${b}` + (d ? ` · ${T.driven[d.kind](d)}` : '');
    });
  }
  const clients = Array.from(c.clients.values());
  const clientText = clients.length ? `${T.clients(clients.length)}${T.colon}${clients.join(', ')}`
                                    : T.noClients;
  if (clientText !== t.shownClients) {
    t.shownClients = clientText;
    t.clients.textContent = clientText;
    t.clients.title = clientText;
  }
  const faults = Array.from(c.faults).sort().join(' ');
  if (faults !== t.shownFaults) {
    t.shownFaults = faults;
    t.faults.innerHTML = Array.from(c.faults).sort()
                           .map(f => `<span class="badge">${esc(faultText(f))}</span>`).join('');
    t.el.classList.toggle('faulty', c.faults.size > 0);
  }
}

// The fault's name in the page's language; the host names the delay fault "delay".
function faultText(kind) {
  const key = kind === 'delay' ? 'delayFault' : kind;
  return T[key] || kind;
}

function shown(card) {
  return !state.filter || state.filter.has(card);
}

function applyFilter() {
  tiles.forEach((t, i) => t.el.classList.toggle('hidden', !shown(i)));
  dirty.log = dirty.summary = true;
  redraw();
}

function readFilter(text) {
  text = text.trim();
  if (!text) return null;
  const set = new Set();
  for (const part of text.split(/[\s,]+/).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) continue;
    const a = +m[1], b = m[2] === undefined ? a : +m[2];
    for (let i = Math.min(a, b); i <= Math.max(a, b) && i < 4096; i++) set.add(i);
  }
  return set;
}

function logLine(e) {
  const t = (e.t_us / 1e6).toFixed(3).padStart(9);
  let what;
  switch (e.event) {
    case 'input': what = T.evInput(e.bit, e.level); break;
    case 'output': what = T.evOutput(e.bit, e.level); break;
    case 'connect': what = T.evConnect(e.client, e.peer); break;
    case 'disconnect': what = T.evDisconnect(e.client); break;
    case 'fault': what = T.evFault(faultText(e.fault), e.on); break;
    case 'lost': return `${' '.repeat(9)}  ${T.evLost(e.count)}`;
    default: what = e.event;
  }
  return `${t}  ${T.card} ${String(e.card).padEnd(3)} ${what}`;
}

function drawLog() {
  const lines = [];
  // Newest first; only what the filter lets through.
  for (let k = 0; k < state.logCount && lines.length < 200; k++) {
    const e = state.log[(state.logNext - 1 - k + LOG_LINES) % LOG_LINES];
    if (e.event === 'lost' || shown(e.card)) lines.push(logLine(e));
  }
  $('log').textContent = lines.join('\n');
}

function drawSummary() {
  let clients = 0, count = 0;
  for (const c of state.cards) {
    clients += c.clients.size;
    if (shown(c.card)) count++;
  }
  $('summary').textContent = T.summary(count, state.cards.length, clients);
}

function remember(e) {
  state.log[state.logNext] = e;
  state.logNext = (state.logNext + 1) % LOG_LINES;
  state.logCount = Math.min(state.logCount + 1, LOG_LINES);
  dirty.log = true;
}

function apply(e) {
  const c = state.cards[e.card];
  if (!c && e.event !== 'lost') return;
  state.counted++;
  counts.events++;
  switch (e.event) {
    case 'input':
    case 'output': {
      const key = e.event === 'input' ? 'inputs' : 'outputs';
      c[key] = e.level ? (c[key] | (1 << e.bit)) >>> 0 : (c[key] & ~(1 << e.bit)) >>> 0;
      break;
    }
    case 'connect': c.clients.set(e.client, e.peer); dirty.summary = true; break;
    case 'disconnect': c.clients.delete(e.client); dirty.summary = true; break;
    case 'fault':
      // A one-shot fault (drop, restart) shows in the log only.
      if (e.on) c.faults.add(e.fault); else c.faults.delete(e.fault);
      break;
  }
  if (c) dirty.cards.add(e.card);
  remember(e);
  redraw();
}

function takeSnapshot(snap) {
  counts.snapshots++;
  const layout = snap.cards.map(c => `${c.card}@${c.address}:${c.port}/${c.mac}`).join(' ');
  state.cards = snap.cards.map(c => ({
    card: c.card, address: c.address, port: c.port, mac: c.mac,
    inputs: c.inputs.word >>> 0, outputs: c.outputs.word >>> 0,
    clients: new Map(c.clients.map(k => [k.client, k.peer])),
    faults: new Set(c.faults),
    driven: new Map(c.driven_inputs.map(d => [d.input, d]))
  }));
  // Another host (a restart) may have other cards: build the tiles anew.
  if (layout !== state.layout) {
    state.layout = layout;
    dirty.all = true;
  } else {
    state.cards.forEach((c, i) => dirty.cards.add(i));
  }
  dirty.summary = true;
  redraw();
}

// --- talking to the host ---

function headers(json) {
  const h = {};
  if (token) h.Authorization = `Bearer ${token}`;
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

class Refused extends Error {}

async function api(method, path, body) {
  const res = await fetch(path, {method, headers: headers(body !== undefined),
                                 body: body === undefined ? undefined : JSON.stringify(body)});
  if (res.status === 401) {
    askToken();
    throw new Refused('401');
  }
  const answer = await res.json().catch(() => ({}));
  if (!res.ok) throw new Refused(answer.error || `${res.status}`);
  return answer;
}

function toast(text) {
  const el = $('toast');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { el.hidden = true; }, 4000);
}

function act(method, path, body) {
  api(method, path, body).catch(e => toast(e.message));
}

function askToken() {
  $('token').hidden = false;
  $('tokenText').focus();
}

function numberField(id) {
  return Math.max(0, Math.round(+$(id).value || 0));
}

function faultBody(kind) {
  const ms = numberField('duration');
  switch (kind) {
    case 'drop': case 'restart': return {kind};
    case 'delayFault': return {kind: 'delay', delay_ms: Math.max(1, numberField('delayMs')), ms};
    case 'corrupt': case 'duplicate': return {kind, every: Math.max(1, numberField('every')), ms};
    default: return {kind, ms};
  }
}

let stream = null;      // the running stream's AbortController
let resync = false;     // events were lost: start over from a snapshot

function setStatus(what) {
  const el = $('status');
  el.dataset.t = what;
  el.textContent = T[what];
  el.className = `status ${what === 'live' ? 'live' : 'connecting'}`;
}

function handleBlock(block) {
  let data = null;
  for (const line of block.split('\n'))
    if (line.startsWith('data: ')) data = line.slice(6);
  if (data === null) return;
  const e = JSON.parse(data);
  if (e.event === 'lost') {
    remember(e);
    resync = true;
    return;
  }
  apply(e);
}

// Follows the host for as long as the page is open: a snapshot of the cards, then every event
// after it; when the stream ends or goes quiet, the same again after a pause.
async function follow() {
  let pause = 500;
  for (;;) {
    const abort = new AbortController();
    stream = abort;
    // The host says something at least every 2 s; silence for longer means it is gone.
    let heard = Date.now();
    const watchdog = setInterval(() => {
      if (Date.now() - heard > 6000) abort.abort();
    }, 1000);
    try {
      const snap = await api('GET', '/api/cards');
      takeSnapshot(snap);
      const res = await fetch(`/api/events?since=${snap.event_seq}`,
                              {headers: headers(false), signal: abort.signal, cache: 'no-store'});
      if (res.status === 401) askToken();
      if (!res.ok) throw new Refused(`${res.status}`);
      setStatus('live');
      pause = 500;
      resync = false;
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let rest = '';
      while (!resync) {
        const {value, done} = await reader.read();
        if (done) break;
        heard = Date.now();
        const blocks = (rest + value).split('\n\n');
        rest = blocks.pop();
        for (const b of blocks) handleBlock(b);
      }
      abort.abort();
    } catch (e) {
      // Reconnect below, whatever went wrong.
    } finally {
      clearInterval(watchdog);
    }
    if (!resync) {
      setStatus('reconnecting');
      await new Promise(r => setTimeout(r, pause));
      pause = Math.min(pause * 2, 2000);
    }
  }
}

// --- the controls ---

function setLanguage(l) {
  lang = l;
  T = TEXTS[l];
  localStorage.setItem('kavro-lang', l);
  document.documentElement.lang = l === 'zh' ? 'zh-CN' : 'en';
  document.title = T.title;
  document.querySelectorAll('[data-t]').forEach(el => { el.textContent = T[el.dataset.t]; });
  $('filter').placeholder = T.filterHint;
  $('lang-en').classList.toggle('on', l === 'en');
  $('lang-zh').classList.toggle('on', l === 'zh');
  $('rate').textContent = T.rate(typeof rate === 'number' ? rate : 0);
  dirty.all = true;
  dirty.log = dirty.summary = true;
  redraw();
}

$('cards').addEventListener('click', ev => {
  const el = ev.target.closest('button');
  if (!el || el.dataset.card === undefined) return;
  const card = +el.dataset.card;
  if (el.dataset.bit !== undefined) {
    const bit = +el.dataset.bit;
    const on = (state.cards[card].inputs >>> bit) & 1;
    act('PUT', `/api/cards/${card}/inputs/${bit}`, {level: on ? 0 : 1});
  } else if (el.dataset.fault === 'off') {
    act('DELETE', `/api/cards/${card}/faults`);
  } else if (el.dataset.fault) {
    act('POST', `/api/cards/${card}/faults`, faultBody(el.dataset.fault));
  }
});
$('filter').addEventListener('input', ev => {
  state.filter = readFilter(ev.target.value);
  applyFilter();
});
$('clear').addEventListener('click', () => {
  state.logCount = 0;
  dirty.log = true;
  redraw();
});
$('lang-en').addEventListener('click', () => setLanguage('en'));
$('lang-zh').addEventListener('click', () => setLanguage('zh'));
$('token').addEventListener('submit', ev => {
  ev.preventDefault();
  token = $('tokenText').value;
  sessionStorage.setItem('kavro-token', token);
  $('token').hidden = true;
  if (stream) stream.abort();
});
let rate = 0;
setInterval(() => {
  rate = state.counted;
  state.counted = 0;
  $('rate').textContent = T.rate(rate);
}, 1000);

setLanguage(lang);
follow();
