// Line and bar charts as SVG of their own: four grid lines, axis labels, a
// legend and a tooltip that follows the pointer. Everything is drawn with
// attributes and classes (no style attribute), so the content security policy
// holds. Long series are thinned to the pixels there are, keeping peaks.
import { html, setHTML, $ } from "./dom.js";
import { fmtDate } from "./format.js";
import { niceMax, buckets, timeTicks, timeLabel, nearest } from "./chart_model.js";

export const EMPTY_TEXT = "Noch keine Messwerte – die erste Messung erfolgt nach einer Minute.";
const NS = "http://www.w3.org/2000/svg";

function svgEl(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (parent) parent.appendChild(e);
  return e;
}

const r1 = (v) => Math.round(v * 10) / 10;

// opts: {kind: "line"|"bar", title, keys, labels, points, max (fixed upper
// bound, optional), fill (line charts: area below), fmt(value) -> text,
// range, ref: {value, label} (a dashed line, e.g. the number of cores)}.
// Returns {update(points, extra), redraw()}.
export function chart(el, opts) {
  const o = Object.assign({ kind: "line", keys: [], labels: [], points: [], fmt: String }, opts);
  setHTML(el, html`<figure class="chart card"><figcaption class="chart-head"><span class="chart-title">${o.title || ""}</span>
<span class="chart-legend">${o.keys.map((k, i) => html`<span class="chart-key"><span class="chart-sw s${i}"></span>${o.labels[i] || k}</span>`)}${o.ref ? html`<span class="chart-key"><span class="chart-sw ref"></span>${o.ref.label}</span>` : ""}</span></figcaption>
<div class="chart-body"></div></figure>`);
  const body = $(".chart-body", el);

  function draw() {
    const pts = (Array.isArray(o.points) ? o.points : []).filter((p) => p && isFinite(Number(p.t)));
    if (!pts.length) {
      setHTML(body, html`<p class="chart-empty muted">${EMPTY_TEXT}</p>`);
      return;
    }
    body.textContent = "";
    const W = Math.max(240, Math.floor(body.clientWidth || el.clientWidth || 600));
    const H = W < 520 ? 150 : 180;
    const padL = 62, padR = 10, padT = 10, padB = 22;
    const pw = W - padL - padR, ph = H - padT - padB;
    const ts = pts.map((p) => Number(p.t));
    const t0 = ts[0], t1 = ts[ts.length - 1];
    let top = 0;
    for (const p of pts) for (const k of o.keys) top = Math.max(top, Number(p[k]) || 0);
    if (o.ref) top = Math.max(top, Number(o.ref.value) || 0);
    const ymax = o.max > 0 ? o.max : niceMax(top);
    const X = (t) => padL + (t1 > t0 ? ((t - t0) / (t1 - t0)) * pw : pw / 2);
    const Y = (v) => padT + ph - (Math.max(0, Math.min(v, ymax)) / ymax) * ph;

    const svg = svgEl("svg", { class: "chart-svg", viewBox: `0 0 ${W} ${H}`, width: W, height: H, role: "img",
      "aria-label": (o.title || "Diagramm") + ", " + fmtDate(new Date(t0 * 1000)) + " bis " + fmtDate(new Date(t1 * 1000)) }, body);
    // grid: the baseline and four lines up to the upper bound, labelled
    for (let i = 0; i <= 4; i++) {
      const v = (ymax * i) / 4, y = r1(Y(v));
      svgEl("line", { class: i ? "chart-grid" : "chart-axis", x1: padL, x2: W - padR, y1: y, y2: y }, svg);
      svgEl("text", { class: "chart-yl", x: padL - 6, y: y + 4, "text-anchor": "end" }, svg).textContent = o.fmt(v);
    }
    const maxTicks = Math.max(2, Math.floor(pw / 64));
    for (const t of timeTicks(t0, t1, maxTicks)) {
      const x = r1(X(t));
      svgEl("line", { class: "chart-tick", x1: x, x2: x, y1: padT + ph, y2: padT + ph + 4 }, svg);
      // labels at the edges are anchored inwards so they are never cut off
      const anchor = x > W - padR - 18 ? "end" : x < padL + 18 ? "start" : "middle";
      svgEl("text", { class: "chart-xl", x, y: H - 5, "text-anchor": anchor }, svg).textContent = timeLabel(t, o.range);
    }

    if (o.kind === "bar") {
      const bs = buckets(pts, o.keys, Math.max(10, Math.floor(pw / 6)));
      const slot = pw / Math.max(bs.length, 1);
      const bw = Math.max(1, (slot * 0.8) / o.keys.length);
      bs.forEach((b) => {
        const x0 = bs.length > 1 ? X(b.t) - slot / 2 + slot * 0.1 : padL + pw / 2 - bw * o.keys.length / 2;
        b.v.forEach((v, j) => {
          const y = Y(v);
          svgEl("rect", { class: "chart-bar s" + j, x: r1(Math.max(padL, x0 + j * bw)), y: r1(y), width: r1(bw), height: r1(padT + ph - y) }, svg);
        });
      });
    } else {
      const bs = buckets(pts, o.keys, Math.max(10, Math.floor(pw / 2)));
      o.keys.forEach((k, j) => {
        let line = "", area = "", segStart = null, lastX = null;
        const closeArea = () => { if (segStart != null) area += `L${lastX} ${r1(padT + ph)}L${segStart} ${r1(padT + ph)}Z`; };
        bs.forEach((b, i) => {
          const x = r1(X(b.t)), y = r1(Y(b.v[j]));
          if (i === 0 || b.gap) {
            closeArea();
            line += `M${x} ${y}`;
            area += `M${x} ${y}`;
            segStart = x;
          } else {
            line += `L${x} ${y}`;
            area += `L${x} ${y}`;
          }
          lastX = x;
        });
        closeArea();
        if (o.fill) svgEl("path", { class: "chart-area s" + j, d: area }, svg);
        svgEl("path", { class: "chart-line s" + j, d: bs.length === 1 ? line + "h1" : line }, svg);
      });
    }
    if (o.ref && Number(o.ref.value) > 0) {
      const y = r1(Y(Number(o.ref.value)));
      svgEl("line", { class: "chart-ref", x1: padL, x2: W - padR, y1: y, y2: y }, svg);
    }

    // tooltip: a hair line, a dot per series and a box with the values
    const hover = svgEl("g", { class: "chart-hover", visibility: "hidden" }, svg);
    const hl = svgEl("line", { class: "chart-hl", y1: padT, y2: padT + ph }, hover);
    const dots = o.keys.map((k, j) => svgEl("circle", { class: "chart-dot s" + j, r: 3 }, hover));
    const box = svgEl("rect", { class: "chart-tip", rx: 5, height: 18 + 15 * o.keys.length }, hover);
    const lines = [svgEl("text", { class: "chart-tip-t" }, hover)].concat(o.keys.map(() => svgEl("text", { class: "chart-tip-v" }, hover)));
    function show(ev) {
      const rect = svg.getBoundingClientRect();
      const px = ((ev.clientX - rect.left) / rect.width) * W;
      if (px < padL - 4 || px > W - padR + 4) { hover.setAttribute("visibility", "hidden"); return; }
      const t = t0 + ((px - padL) / pw) * (t1 - t0);
      const i = nearest(ts, t);
      const p = pts[i], x = r1(X(ts[i]));
      hl.setAttribute("x1", x);
      hl.setAttribute("x2", x);
      o.keys.forEach((k, j) => { dots[j].setAttribute("cx", x); dots[j].setAttribute("cy", r1(Y(Number(p[k]) || 0))); });
      lines[0].textContent = fmtDate(new Date(ts[i] * 1000));
      o.keys.forEach((k, j) => { lines[j + 1].textContent = (o.labels[j] || k) + ": " + o.fmt(Number(p[k]) || 0); });
      let w = 0;
      for (const l of lines) w = Math.max(w, l.getComputedTextLength ? l.getComputedTextLength() : 120);
      w = Math.ceil(w) + 16;
      const bx = x + 10 + w > W - padR ? x - 10 - w : x + 10;
      box.setAttribute("x", r1(bx));
      box.setAttribute("y", padT);
      box.setAttribute("width", w);
      lines.forEach((l, n) => { l.setAttribute("x", r1(bx + 8)); l.setAttribute("y", padT + 14 + n * 15); });
      hover.setAttribute("visibility", "visible");
    }
    svg.addEventListener("pointermove", show);
    svg.addEventListener("pointerdown", show);
    svg.addEventListener("pointerleave", () => hover.setAttribute("visibility", "hidden"));
  }

  draw();
  return {
    update(points, extra) {
      o.points = points;
      if (extra) Object.assign(o, extra);
      draw();
    },
    redraw: draw,
  };
}
