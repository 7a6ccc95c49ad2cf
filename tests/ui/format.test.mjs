// The pure helpers of the browser application: formatting and escaping.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fmtBytes, fmtDate, fmtRel, fmtUptime, fmtSince, pct, barLevel, parseTime } from "/lib/format.js";
import { html, raw, esc } from "/lib/dom.js";

test("byte sizes: steps of 1024, one decimal from GB on, decimal comma", () => {
  const cases = [
    [0, "0 B"], [undefined, "0 B"], [-5, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"],
    [1048575, "1024 KB"], [5 * 1048576, "5 MB"], [4294967296, "4,0 GB"], [1.5 * 1073741824, "1,5 GB"],
    [2.25 * 1099511627776, "2,3 TB"], [3 * 1099511627776 * 1024, "3072,0 TB"],
  ];
  for (const [n, want] of cases) assert.equal(fmtBytes(n), want, String(n));
});

test("dates: German form, missing and zero times as a dash", () => {
  assert.equal(fmtDate(new Date(2026, 11, 6, 9, 5)), "06.12.2026, 09:05");
  for (const t of ["", null, undefined, "0001-01-01T00:00:00Z", "kaputt"]) assert.equal(fmtDate(t), "–", String(t));
  assert.equal(parseTime("0001-01-01T00:00:00Z"), null);
});

test("relative times", () => {
  const now = Date.parse("2026-12-16T12:00:00Z");
  const ago = (min) => new Date(now - min * 60000).toISOString();
  const cases = [
    [null, "nie"], ["0001-01-01T00:00:00Z", "nie"], [ago(0.5), "gerade eben"], [ago(1), "vor 1 Min."],
    [ago(59.4), "vor 59 Min."], [ago(60), "vor 1 Std."], [ago(150), "vor 3 Std."], [ago(1440), "vor 1 Tag(en)"],
    [ago(4 * 1440), "vor 4 Tag(en)"],
  ];
  for (const [t, want] of cases) assert.equal(fmtRel(t, now), want, String(t));
});

test("running times and percentages", () => {
  assert.equal(fmtUptime(0), "0 Std.");
  assert.equal(fmtUptime(3 * 3600 + 59), "3 Std.");
  assert.equal(fmtUptime(86400), "1 Tag");
  assert.equal(fmtUptime(86400 * 2.9), "2 Tage");
  const now = Date.parse("2026-12-16T12:00:00Z");
  assert.equal(fmtSince(new Date(now - 12000).toISOString(), now), "12 s");
  assert.equal(fmtSince(new Date(now - 125 * 60000).toISOString(), now), "2 Std. 5 Min.");
  assert.equal(pct(50, 200), 25);
  assert.equal(pct(300, 200), 100);
  assert.equal(pct(5, 0), 0);
  assert.deepEqual([0, 79.9, 80, 91.9, 92, 100].map(barLevel), ["", "", "warn", "warn", "bad", "bad"]);
});

test("html escapes every interpolated value unless it is markup itself", () => {
  const evil = `<img src=x onerror="alert('x')">&`;
  assert.equal(esc(evil), "&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;");
  assert.equal(String(html`<b title="${evil}">${evil}</b>`),
    `<b title="${esc(evil)}">${esc(evil)}</b>`);
  // nested results, lists of both kinds, and empty values
  const inner = html`<i>${"a<b"}</i>`;
  assert.equal(String(html`${inner}|${[inner, "<x>"]}|${null}${undefined}${false}|${0}`),
    "<i>a&lt;b</i>|<i>a&lt;b</i>&lt;x&gt;||0");
  assert.equal(String(html`${raw("<svg/>")}`), "<svg/>");
  // a plain string that only looks like a result stays text
  assert.equal(String(html`${{ s: "<b>", toString() { return "<b>"; } }}`), "&lt;b&gt;");
});
