// The API call: what counts as success, which error text the caller sees, and
// that a 401 leads to the login page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, onUnauthorized } from "/lib/api.js";

function reply(status, body, type) {
  return new Response(body, { status, headers: type ? { "Content-Type": type } : {} });
}

test("replies and the errors they raise", async () => {
  let logins = 0;
  onUnauthorized(() => logins++);
  const JSONT = "application/json; charset=utf-8";
  const cases = [
    ["GET", "/api/x", () => reply(200, '{"a":1}\n', JSONT), { a: 1 }],
    ["GET", "/api/x", () => reply(200, "null", "application/json"), null],
    ["GET", "/api/unbekannt", () => reply(200, "<!DOCTYPE html>", "text/html; charset=utf-8"), new Error("unerwartete Antwort vom Server (200)")],
    ["GET", "/api/x", () => reply(200, "{kaputt", JSONT), new Error("unerwartete Antwort vom Server (200)")],
    ["POST", "/api/x", () => reply(400, '{"error":"Port 25565 wird schon von einem anderen Server genutzt"}', JSONT), new Error("Port 25565 wird schon von einem anderen Server genutzt")],
    ["GET", "/api/x", () => reply(502, "Bad Gateway", "text/plain"), new Error("Fehler 502")],
    ["GET", "/api/x", () => reply(404, '{"error":42}', JSONT), new Error("Fehler 404")],
    ["POST", "/api/updates/upload", () => reply(413, "", "text/plain"), new Error("Die Datei oder Anfrage ist zu groß.")],
    ["GET", "/api/x", () => { throw new TypeError("fetch failed"); }, new Error("Verbindung zum Panel verloren – bitte Netzwerk prüfen und erneut versuchen")],
    ["POST", "/api/login", () => reply(401, '{"error":"Benutzername oder Passwort falsch"}', JSONT), new Error("Benutzername oder Passwort falsch")],
    ["GET", "/api/me", () => reply(401, '{"error":"Sitzung abgelaufen"}', JSONT), new Error("nicht angemeldet")],
  ];
  for (const [method, path, answer, want] of cases) {
    globalThis.fetch = async () => answer();
    if (want instanceof Error) await assert.rejects(api(method, path), { message: want.message }, path);
    else assert.deepEqual(await api(method, path), want, path);
  }
  assert.equal(logins, 1, "only the 401 outside the login shows the login page");
});

test("requests carry the panel header, the cookie and JSON bodies", async () => {
  const seen = [];
  globalThis.fetch = async (path, opts) => {
    seen.push([path, opts]);
    return reply(200, "{}", "application/json");
  };
  await api("POST", "/api/game/servers", { name: "A", port: 0 });
  await api("GET", "/api/me");
  const [path, opts] = seen[0];
  assert.equal(path, "/api/game/servers");
  assert.equal(opts.method, "POST");
  assert.equal(opts.credentials, "same-origin");
  assert.equal(opts.headers["X-Requested-With"], "panel");
  assert.equal(opts.headers["Content-Type"], "application/json");
  assert.equal(opts.body, '{"name":"A","port":0}');
  assert.equal(seen[1][1].body, undefined);
  assert.equal(seen[1][1].headers["Content-Type"], undefined);
});

test("a changing request still running is not sent again; a finished one is", async () => {
  let calls = 0;
  const waiting = [];
  globalThis.fetch = () => { calls++; return new Promise((r) => { waiting.push(() => r(reply(200, '{"ok":true}', "application/json"))); }); };
  const a = api("POST", "/api/game/servers/abc123/action", { op: "stop" });
  const b = api("POST", "/api/game/servers/abc123/action", { op: "stop" });
  const c = api("POST", "/api/game/servers/abc123/action", { op: "start" });
  assert.equal(calls, 2, "the second identical request waits for the first");
  for (const release of waiting) release();
  assert.deepEqual(await a, { ok: true });
  assert.deepEqual(await b, { ok: true });
  globalThis.fetch = async () => { calls++; return reply(200, "{}", "application/json"); };
  await api("POST", "/api/game/servers/abc123/action", { op: "stop" });
  assert.equal(calls, 3);
  await c;
});
