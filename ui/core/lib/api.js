// The one way the application talks to the panel: JSON in and out, the
// panel's request header, the session cookie. A 2xx reply that is not JSON is
// an error too: unknown API paths are answered with the application's page.

let unauthorized = () => {};

// Called on a 401 of any path but the login itself (shows the login page).
export function onUnauthorized(fn) { unauthorized = fn; }

export async function api(method, path, body, isForm) {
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
    throw new Error("Server nicht erreichbar");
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
