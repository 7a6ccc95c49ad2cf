// The live console of a server: its log as it is written (Server-Sent Events
// from the panel), the command line with its history, and the colours of the
// game's § codes and of ANSI sequences. Log text only ever becomes text nodes
// inside spans whose class this module picks; it is never parsed as markup.
import { html, setHTML, $, api, toast } from "/lib/panel.js";

// Lines kept on the page; older ones are dropped from the top.
export const MAX_LINES = 3000;
// Within this many pixels of the end the console counts as at the bottom and
// follows new lines.
const AT_END_PX = 30;
const HISTORY_MAX = 50;

const MC_COLOURS = "0123456789abcdef";
const ANSI_BASE = { 30: "0", 31: "4", 32: "2", 33: "6", 34: "1", 35: "5", 36: "3", 37: "7",
  90: "8", 91: "c", 92: "a", 93: "e", 94: "9", 95: "d", 96: "b", 97: "f" };

// The parts of one log line with their look: [{text, colour, bold, italic,
// underline, strike}], colour a § code letter or "". § codes: 0–9, a–f
// colours (each also ends bold and the like, as in the game), l bold,
// o italic, n underline, m strike, k ignored, r reset. ANSI SGR: 0 reset,
// 1 bold, 3 italic, 4 underline, 9 strike, 22–29 their ends, 30–37 and 90–97
// colours, 39 default; other sequences are dropped.
export function colourParts(line) {
  const parts = [];
  let look = { colour: "", bold: false, italic: false, underline: false, strike: false };
  let text = "";
  const flush = () => {
    if (text) parts.push({ text, ...look });
    text = "";
  };
  const s = String(line);
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === "\u00a7" && i + 1 < s.length) {
      const k = s[i + 1].toLowerCase();
      i++;
      flush();
      if (MC_COLOURS.includes(k)) look = { colour: k, bold: false, italic: false, underline: false, strike: false };
      else if (k === "l") look = { ...look, bold: true };
      else if (k === "o") look = { ...look, italic: true };
      else if (k === "n") look = { ...look, underline: true };
      else if (k === "m") look = { ...look, strike: true };
      else if (k === "r") look = { colour: "", bold: false, italic: false, underline: false, strike: false };
      continue;
    }
    if (c === "\u001b") {
      const m = /^\u001b\[([0-9;]*)([A-Za-z])/.exec(s.slice(i, i + 32));
      flush();
      if (!m) continue; // a lone escape is dropped
      i += m[0].length - 1;
      if (m[2] !== "m") continue;
      const codes = m[1] === "" ? [0] : m[1].split(";").map(Number);
      for (let j = 0; j < codes.length; j++) {
        const n = codes[j];
        if (n === 0) look = { colour: "", bold: false, italic: false, underline: false, strike: false };
        else if (n === 1) look = { ...look, bold: true };
        else if (n === 3) look = { ...look, italic: true };
        else if (n === 4) look = { ...look, underline: true };
        else if (n === 9) look = { ...look, strike: true };
        else if (n === 22) look = { ...look, bold: false };
        else if (n === 23) look = { ...look, italic: false };
        else if (n === 24) look = { ...look, underline: false };
        else if (n === 29) look = { ...look, strike: false };
        else if (ANSI_BASE[n]) look = { ...look, colour: ANSI_BASE[n] };
        else if (n === 39) look = { ...look, colour: "" };
        else if (n === 38 || n === 48) j += codes[j + 1] === 5 ? 2 : codes[j + 1] === 2 ? 4 : 1; // 256/true colour: skipped
      }
      continue;
    }
    if (c < " " && c !== "\t") continue; // other control characters are not shown
    text += c;
  }
  flush();
  return parts;
}

// One line as an element: spans with classes, the text as text nodes.
export function lineElement(line, extraClass) {
  const div = document.createElement("div");
  div.className = "cl" + (extraClass ? " " + extraClass : "");
  const parts = colourParts(line);
  if (!parts.length) div.appendChild(document.createTextNode("\u200b"));
  for (const p of parts) {
    const cls = [];
    if (p.colour) cls.push("mc-" + p.colour);
    if (p.bold) cls.push("mc-bold");
    if (p.italic) cls.push("mc-ital");
    if (p.underline) cls.push("mc-und");
    if (p.strike) cls.push("mc-str");
    if (!cls.length) {
      div.appendChild(document.createTextNode(p.text));
      continue;
    }
    const span = document.createElement("span");
    span.className = cls.join(" ");
    span.textContent = p.text;
    div.appendChild(span);
  }
  return div;
}

// The command history: newest last, no repeats of the line before, at most
// HISTORY_MAX; move(-1) goes back, move(1) forward, past the newest it gives
// the line being typed.
export function history(stored) {
  const items = Array.isArray(stored) ? stored.filter((s) => typeof s === "string").slice(-HISTORY_MAX) : [];
  let pos = items.length;
  let draft = "";
  return {
    items,
    add(cmd) {
      if (items[items.length - 1] !== cmd) items.push(cmd);
      while (items.length > HISTORY_MAX) items.shift();
      pos = items.length;
      draft = "";
    },
    move(dir, current) {
      if (pos === items.length) draft = current;
      pos = Math.max(0, Math.min(items.length, pos + dir));
      return pos === items.length ? draft : items[pos];
    },
  };
}

const HIST_KEY = "console-hist";

function loadHistory(id) {
  try {
    const all = JSON.parse(localStorage.getItem(HIST_KEY) || "{}");
    return all && typeof all === "object" ? all[id] : [];
  } catch (e) {
    return [];
  }
}

function saveHistory(id, items) {
  try {
    const all = JSON.parse(localStorage.getItem(HIST_KEY) || "{}") || {};
    all[id] = items;
    localStorage.setItem(HIST_KEY, JSON.stringify(all));
  } catch (e) { /* a full or blocked storage only loses the history */ }
}

// The console's markup, placed by the server page.
export function consoleMarkup() {
  return html`<div class="console-status" id="sv-live" role="status"></div>
<div class="console-log" id="sv-log" tabindex="0" role="log" aria-live="off" aria-label="Server-Log"></div>
<form class="console-line" id="sv-cmd-form"><label class="sr-only" for="sv-cmd">Befehl</label><input id="sv-cmd" placeholder="Befehl, z. B. say Hallo oder op Spielername" autocomplete="off" spellcheck="false" aria-describedby="sv-cmd-hint"><button type="submit" class="btn primary" id="sv-cmd-send">Senden</button></form>
<p class="sr-only" id="sv-cmd-hint">Pfeiltasten hoch und runter blättern durch die letzten Befehle.</p>`;
}

// Connects the console inside box to the server's stream; everything it
// opens ends with the page (ctx).
export function mountConsole(box, id, ctx) {
  const base = "/api/game/servers/" + id;
  const log = $("#sv-log", box);
  const live = $("#sv-live", box);
  const input = $("#sv-cmd", box);
  const send = $("#sv-cmd-send", box);
  const hist = history(loadHistory(id));
  let es = null;
  let empty = true;

  const atEnd = () => log.scrollHeight - log.scrollTop - log.clientHeight <= AT_END_PX;
  function setLive(text, bad) {
    live.textContent = text;
    live.classList.toggle("bad", !!bad);
  }

  function trim() {
    const extra = log.childElementCount - MAX_LINES;
    if (extra <= 0) return;
    // Lines that leave the top must not move what the reader looks at.
    const before = log.scrollHeight;
    for (let i = 0; i < extra; i++) log.firstElementChild.remove();
    log.scrollTop -= before - log.scrollHeight;
  }

  function append(lines, cls) {
    const follow = atEnd();
    if (empty) {
      log.textContent = "";
      empty = false;
    }
    const frag = document.createDocumentFragment();
    for (const l of lines) frag.appendChild(lineElement(l, cls));
    log.appendChild(frag);
    trim();
    if (follow) log.scrollTop = log.scrollHeight;
  }

  function reset(text) {
    const follow = atEnd() || empty;
    log.textContent = "";
    empty = true;
    if (text) append(text.split("\n"));
    else setHTML(log, html`<div class="cl muted">Noch keine Ausgabe.</div>`);
    if (follow) log.scrollTop = log.scrollHeight;
  }

  function onMessage(ev) {
    let d;
    try {
      d = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    setLive("");
    if (d.reset) reset(typeof d.text === "string" ? d.text : "");
    else if (typeof d.text === "string" && d.text) append(d.text.split("\n"));
  }

  // Why a stream was refused (404, 429, 503, 401): its JSON error.
  async function refused() {
    try {
      await api("GET", "/api/me");
    } catch (e) {
      return; // the login page is shown, or the panel cannot be reached
    }
    const ctl = new AbortController();
    try {
      const res = await fetch(base + "/console", { credentials: "same-origin", signal: ctl.signal });
      if (res.status !== 200) {
        const j = await res.json().catch(() => ({}));
        return j.error || "Fehler " + res.status;
      }
    } catch (e) {
      return "Verbindung zum Panel verloren";
    } finally {
      ctl.abort();
    }
    return "";
  }

  function connect() {
    if (!ctx.alive) return;
    es = new EventSource(base + "/console");
    es.onmessage = onMessage;
    es.addEventListener("status", (ev) => {
      let d = {};
      try { d = JSON.parse(ev.data); } catch (e) { /* shown as connected */ }
      setLive(d.error ? "Live-Protokoll unterbrochen: " + d.error : "", !!d.error);
    });
    es.addEventListener("end", () => {
      es.close();
      setLive("Live-Protokoll beendet: Sitzung beendet", true);
      api("GET", "/api/me").catch(() => {});
    });
    es.onerror = async () => {
      if (!ctx.alive) return;
      if (es.readyState === EventSource.CONNECTING) {
        setLive("Verbindung zum Panel verloren – wird wiederhergestellt …", true);
        return;
      }
      // closed for good: the panel refused the stream
      const why = await refused();
      if (!ctx.alive) return;
      if (why === undefined) return;
      if (why === "") {
        connect();
        return;
      }
      setLive("Live-Protokoll nicht verfügbar: " + why, true);
      ctx.after(5000, connect);
    };
  }

  function echo(cmd) {
    append(["> " + cmd], "echo");
    log.scrollTop = log.scrollHeight;
  }

  box.querySelector("#sv-cmd-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (send.disabled) return;
    const cmd = input.value.trim();
    if (!cmd) return;
    send.disabled = true;
    send.setAttribute("aria-busy", "true");
    try {
      await api("POST", base + "/command", { cmd });
    } catch (e) {
      toast(e.message, true);
      return;
    } finally {
      send.disabled = false;
      send.removeAttribute("aria-busy");
    }
    hist.add(cmd);
    saveHistory(id, hist.items);
    echo(cmd);
    input.value = "";
  });

  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowUp" && ev.key !== "ArrowDown") return;
    ev.preventDefault();
    input.value = hist.move(ev.key === "ArrowUp" ? -1 : 1, input.value);
    input.setSelectionRange(input.value.length, input.value.length);
  });

  setHTML(log, html`<div class="cl muted">Lade …</div>`);
  ctx.onStop(() => { if (es) es.close(); });
  connect();
}
