// The one way the application talks to the panel: JSON in and out, the
// panel's request header, the session cookie. A 2xx reply that is not JSON is
// an error too: unknown API paths are answered with the application's page.

let unauthorized = () => {};

export const LOST = "Verbindung zum Panel verloren – bitte Netzwerk prüfen und erneut versuchen";

// Changing requests in flight, by method, path and body: the same request
// while the first is still running (a double click, Enter pressed twice)
// gets the first one's answer instead of being sent again.
const inflight = new Map();

// The control that started the request: the button just clicked or the
// submit button of the form just sent. It shows that the request runs (busy
// mark, disabled) until the answer is there.
let origin = null;
if (typeof document !== "undefined") {
  const remember = (el) => {
    origin = el;
    setTimeout(() => { if (origin === el) origin = null; }, 0);
  };
  document.addEventListener("click", (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button") : null;
    if (b) remember(b);
  }, true);
  document.addEventListener("submit", (ev) => {
    const b = ev.submitter || (ev.target instanceof Element ? ev.target.querySelector("[type=submit]") : null);
    if (b) remember(b);
  }, true);
}

function markBusy(el) {
  if (!el || el.getAttribute("aria-busy") === "true") return () => {};
  const wasDisabled = el.disabled;
  el.disabled = true;
  el.setAttribute("aria-busy", "true");
  el.classList.add("is-busy");
  return () => {
    el.removeAttribute("aria-busy");
    el.classList.remove("is-busy");
    if (!wasDisabled) el.disabled = false;
  };
}

// Called on a 401 of any path but the login itself (shows the login page).
export function onUnauthorized(fn) { unauthorized = fn; }

export function api(method, path, body, isForm) {
  if (method === "GET") return send(method, path, body, isForm);
  const key = isForm ? null : method + " " + path + " " + JSON.stringify(body === undefined ? null : body);
  if (key && inflight.has(key)) return inflight.get(key);
  const done = markBusy(origin);
  const p = send(method, path, body, isForm).finally(() => {
    if (key) inflight.delete(key);
    done();
  });
  if (key) inflight.set(key, p);
  return p;
}

async function send(method, path, body, isForm) {
  const opts = { method, credentials: "same-origin", headers: { "X-Requested-With": "panel" } };
  if (body !== undefined && body !== null) {
    if (isForm) {
      opts.body = body;
    } else {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    // the panel itself cannot be reached: not a statement about a game server
    throw new Error(LOST);
  }
  const json = /^application\/json\b/i.test(res.headers.get("Content-Type") || "");
  let data = {};
  let readable = false;
  if (json) {
    try {
      data = await res.json();
      readable = true;
    } catch (e) {
      data = {};
    }
  }
  if (res.status === 401 && path !== "/api/login") {
    unauthorized();
    throw new Error("nicht angemeldet");
  }
  if (res.status < 200 || res.status > 299) {
    // The panel refuses an oversized body before any route sees it, without
    // a JSON text of its own.
    const plain = res.status === 413 ? "Die Datei oder Anfrage ist zu groß." : "Fehler " + res.status;
    throw new Error((data && typeof data.error === "string" && data.error) || plain);
  }
  if (!readable) throw new Error("unerwartete Antwort vom Server (" + res.status + ")");
  return data;
}
