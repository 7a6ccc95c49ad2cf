// The data table's model: sorting, search, pages, count line, remembered choices.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as T from "/lib/table_model.js";

const rows = [
  { name: "beta", n: 10 }, { name: "Alpha", n: 2 }, { name: "gamma", n: null }, { name: "delta 9", n: 2 }, { name: "delta 10", n: 1 },
];

test("sorting: German collation with numbers, empty values last, ties keep their order", () => {
  const byName = T.sortRows(rows, { key: "name" }, "asc").map((r) => r.name);
  assert.deepEqual(byName, ["Alpha", "beta", "delta 9", "delta 10", "gamma"]);
  assert.deepEqual(T.sortRows(rows, { key: "n" }, "asc").map((r) => r.name), ["delta 10", "Alpha", "delta 9", "beta", "gamma"]);
  // descending turns the order round but keeps ties stable
  assert.deepEqual(T.sortRows(rows, { key: "n" }, "desc").map((r) => r.name), ["gamma", "beta", "Alpha", "delta 9", "delta 10"]);
  assert.deepEqual(T.sortRows(rows, { key: "x", value: (r) => -r.n || 0 }, "asc").map((r) => r.n), [10, 2, 2, 1, null]);
  assert.notEqual(T.sortRows(rows, null), rows);
});

test("search needs every word, ignoring case", () => {
  const text = (r) => r.name + " " + r.n;
  assert.deepEqual(T.filterRows(rows, "DELTA", text).length, 2);
  assert.deepEqual(T.filterRows(rows, "delta 1", text).map((r) => r.name), ["delta 10"]);
  assert.deepEqual(T.filterRows(rows, "a 2", text).map((r) => r.name), ["Alpha", "delta 9"]);
  assert.equal(T.filterRows(rows, "   ", text).length, 5);
});

test("pages and the count line", () => {
  const many = Array.from({ length: 26 }, (_, i) => i);
  assert.deepEqual(T.pageSlice(many, 1, 25), { page: 1, rows: [25] });
  assert.deepEqual(T.pageSlice(many, 9, 25).page, 1, "a page past the end shows the last");
  assert.deepEqual(T.pageSlice([], 3, 10), { page: 0, rows: [] });
  assert.equal(T.countText(1, 1, false), "1 Eintrag");
  assert.equal(T.countText(0, 4, false), "0 Einträge");
  assert.equal(T.countText(3, 40, true), "3 Einträge (von 40)");
  assert.equal(T.showPager(10), false);
  assert.equal(T.showPager(11), true);
});

test("remembered choices under dt-<id> survive only when they still fit", () => {
  const cols = [{ key: "name" }, { key: "n" }, { key: "act", sort: false }];
  assert.equal(T.storageKey("tickets"), "dt-tickets");
  assert.deepEqual(T.normPrefs(null, cols), { sort: null, dir: "asc", size: 25 });
  assert.deepEqual(T.normPrefs(null, cols, { sort: "n", dir: "desc" }), { sort: "n", dir: "desc", size: 25 });
  assert.deepEqual(T.normPrefs({ sort: "n", dir: "desc", size: 50 }, cols), { sort: "n", dir: "desc", size: 50 });
  assert.deepEqual(T.normPrefs({ sort: "act", dir: "sideways", size: 7 }, cols), { sort: null, dir: "asc", size: 25 });
  assert.deepEqual(T.normPrefs("garbage", cols), { sort: null, dir: "asc", size: 25 });
});
