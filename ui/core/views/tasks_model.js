// The task manager's list, free of the page: filter, sorting and the cut.

export const MAX_ROWS = 300;
export const SORTS = ["name", "pid", "cpu", "rss"];

// Every word of the query must occur in name, user, command line or PID.
export function filterProcs(list, query) {
  const words = String(query || "").toLowerCase().split(/\s+/).filter(Boolean);
  const rows = (Array.isArray(list) ? list : []).filter((p) => p && typeof p === "object");
  if (!words.length) return rows;
  return rows.filter((p) => {
    const t = [p.name, p.user, p.cmd, p.pid].join(" ").toLowerCase();
    return words.every((w) => t.includes(w));
  });
}

const collator = new Intl.Collator("de", { numeric: true, sensitivity: "base" });

// name and PID ascending, CPU (then RAM) and RAM descending.
export function sortProcs(rows, key) {
  const k = SORTS.includes(key) ? key : "cpu";
  const n = (v) => Number(v) || 0;
  const cmp = {
    name: (a, b) => collator.compare(String(a.name || ""), String(b.name || "")) || n(a.pid) - n(b.pid),
    pid: (a, b) => n(a.pid) - n(b.pid),
    cpu: (a, b) => n(b.cpu) - n(a.cpu) || n(b.rss) - n(a.rss),
    rss: (a, b) => n(b.rss) - n(a.rss),
  }[k];
  return rows.slice().sort(cmp);
}

// The rows to show and the count line below them.
export function view(list, query, key) {
  const found = sortProcs(filterProcs(list, query), key);
  const total = Array.isArray(list) ? list.length : 0;
  const shown = found.slice(0, MAX_ROWS);
  let count = found.length === total ? total + " Prozesse" : found.length + " von " + total + " Prozessen";
  if (shown.length < found.length) count += " – die ersten " + MAX_ROWS + " werden gezeigt";
  return { rows: shown, count };
}
