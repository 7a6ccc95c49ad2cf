// The data table's model, free of the page: search, sorting, pages, the count
// line and the remembered choices ("dt-" + table id).

export const PAGE_SIZES = [10, 25, 50, 100];
export const DEFAULT_SIZE = 25;

export function storageKey(id) { return "dt-" + id; }

// A usable choice whatever storage held; columns: [{key, sort}].
export function normPrefs(p, columns, defaults) {
  const o = p && typeof p === "object" ? p : {};
  const d = defaults || {};
  const keys = columns.filter((c) => c.sort !== false).map((c) => c.key);
  const sort = keys.includes(o.sort) ? o.sort : keys.includes(d.sort) ? d.sort : null;
  const dir = o.dir === "asc" || o.dir === "desc" ? o.dir : d.dir === "desc" ? "desc" : "asc";
  const size = PAGE_SIZES.includes(o.size) ? o.size : PAGE_SIZES.includes(d.size) ? d.size : DEFAULT_SIZE;
  return { sort, dir, size };
}

const collator = new Intl.Collator("de", { numeric: true, sensitivity: "base" });

function cmp(a, b) {
  const na = a == null || a === "", nb = b == null || b === "";
  if (na || nb) return na === nb ? 0 : na ? 1 : -1; // empty values last
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a), String(b));
}

// Sorted copy; ties keep their order. column.value(row) gives the sort value
// (default row[key]).
export function sortRows(rows, column, dir) {
  if (!column) return rows.slice();
  const val = column.value || ((r) => r[column.key]);
  const sign = dir === "desc" ? -1 : 1;
  return rows
    .map((r, i) => [r, i])
    .sort((x, y) => {
      const c = cmp(val(x[0]), val(y[0]));
      return c !== 0 ? sign * c : x[1] - y[1];
    })
    .map((p) => p[0]);
}

// Rows whose text contains every word of the query, ignoring case.
export function filterRows(rows, query, textOf) {
  const words = String(query || "").toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows.slice();
  return rows.filter((r) => {
    const t = String(textOf(r)).toLowerCase();
    return words.every((w) => t.includes(w));
  });
}

export function pageCount(n, size) { return Math.max(1, Math.ceil(n / size)); }

export function pageSlice(rows, page, size) {
  const last = pageCount(rows.length, size) - 1;
  const p = Math.max(0, Math.min(page, last));
  return { page: p, rows: rows.slice(p * size, p * size + size) };
}

// "1 Eintrag", "25 Einträge", while searching "3 Einträge (von 40)".
export function countText(shown, total, searching) {
  const word = shown === 1 ? "Eintrag" : "Einträge";
  return shown + " " + word + (searching ? " (von " + total + ")" : "");
}

// Page controls appear only with more than the smallest page of rows.
export function showPager(n) { return n > PAGE_SIZES[0]; }
