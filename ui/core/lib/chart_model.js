import { getServerZone, zoneParts } from "./format.js";
// The charts' arithmetic, free of the page: the upper bound of the scale,
// the thinning of long series to the pixels there are, and the time axis.

const NICE = [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10];

// The next nice value (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 or 10 times a power
// of ten) at or above 105 % of the largest value; 1 when there is nothing.
export function niceMax(v) {
  const want = Number(v) * 1.05;
  if (!(want > 0) || !isFinite(want)) return 1;
  let p = Math.pow(10, Math.floor(Math.log10(want)));
  for (;;) {
    for (const f of NICE) {
      const c = f * p;
      // a hair of tolerance, so 1.05 × 100 / 1.05 stays 100 and not 120
      if (c >= want * (1 - 1e-9)) return c;
    }
    p *= 10;
  }
}

// The typical distance between points (the median), in the unit of t.
export function typicalStep(ts) {
  if (ts.length < 2) return 0;
  const d = [];
  for (let i = 1; i < ts.length; i++) d.push(ts[i] - ts[i - 1]);
  d.sort((a, b) => a - b);
  return d[Math.floor(d.length / 2)];
}

// Thins points to at most n buckets of equal time, keeping each series' peak
// (a spike must not vanish from a 30-day view). points: [{t, ...}], keys: the
// series. Returns [{t, v: [value per key], gap}] where gap marks a bucket
// after a pause in the measurements (the line breaks there).
export function buckets(points, keys, n) {
  const pts = Array.isArray(points) ? points.filter((p) => p && isFinite(Number(p.t))) : [];
  if (!pts.length) return [];
  const ts = pts.map((p) => Number(p.t));
  const step = typicalStep(ts);
  const t0 = ts[0], t1 = ts[ts.length - 1];
  const val = (p, k) => { const x = Number(p[k]); return isFinite(x) ? x : 0; };
  if (pts.length <= n || t1 === t0) {
    return pts.map((p, i) => ({ t: ts[i], v: keys.map((k) => val(p, k)), gap: i > 0 && step > 0 && ts[i] - ts[i - 1] > 3 * step }));
  }
  const width = (t1 - t0) / n;
  const out = [];
  let cur = null, prevT = null;
  for (let i = 0; i < pts.length; i++) {
    const b = Math.min(n - 1, Math.floor((ts[i] - t0) / width));
    const gap = prevT != null && step > 0 && ts[i] - prevT > 3 * step;
    if (!cur || cur.b !== b) {
      cur = { b, t: ts[i], v: keys.map((k) => val(pts[i], k)), gap };
      out.push(cur);
    } else {
      keys.forEach((k, j) => { cur.v[j] = Math.max(cur.v[j], val(pts[i], k)); });
      if (gap) cur.gap = true;
    }
    prevT = ts[i];
  }
  return out.map(({ t, v, gap }) => ({ t, v, gap }));
}

const MIN = 60, HOUR = 3600, DAY = 86400;
const STEPS = [5 * MIN, 10 * MIN, 15 * MIN, 30 * MIN, HOUR, 2 * HOUR, 3 * HOUR, 4 * HOUR, 6 * HOUR, 12 * HOUR,
  DAY, 2 * DAY, 3 * DAY, 7 * DAY, 14 * DAY];

// Tick times (Unix seconds) between t0 and t1, at most max of them, on whole
// local hours or local midnights.
export function timeTicks(t0, t1, max) {
  if (!(t1 > t0) || !(max >= 1)) return [];
  const span = t1 - t0;
  const step = STEPS.find((s) => span / s <= max) || STEPS[STEPS.length - 1];
  const out = [];
  if (step < DAY) {
    // local wall-clock alignment: shift by the zone's offset at t0
    const off = -new Date(t0 * 1000).getTimezoneOffset() * 60;
    let t = Math.ceil((t0 + off) / step) * step - off;
    for (; t <= t1; t += step) out.push(t);
  } else {
    const d = new Date(t0 * 1000);
    d.setHours(0, 0, 0, 0);
    if (d.getTime() / 1000 < t0) d.setDate(d.getDate() + 1);
    const days = step / DAY;
    while (d.getTime() / 1000 <= t1) {
      out.push(d.getTime() / 1000);
      d.setDate(d.getDate() + days);
    }
  }
  return out;
}

function two(n) { return String(n).padStart(2, "0"); }

// Axis label: hours and minutes for the day ranges, day and month beyond.
// In the server's time zone once the panel told it.
export function timeLabel(t, range) {
  const p = zoneParts(new Date(t * 1000), getServerZone());
  if (range === "7d" || range === "30d") return p.day + "." + p.month + ".";
  return p.hour + ":" + p.minute;
}

// The index of the point nearest to time t (ts ascending).
export function nearest(ts, t) {
  if (!ts.length) return -1;
  let lo = 0, hi = ts.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (ts[mid] <= t) lo = mid; else hi = mid;
  }
  return Math.abs(ts[lo] - t) <= Math.abs(ts[hi] - t) ? lo : hi;
}

// Number with a decimal comma and at most `digits` decimals.
export function num(v, digits) {
  const x = Number(v) || 0;
  const s = x.toFixed(digits == null ? 1 : digits);
  return (s.includes(".") ? s.replace(/\.?0+$/, "") : s).replace(".", ",");
}
