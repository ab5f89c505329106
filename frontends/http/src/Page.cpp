/*
 * Holds the stylesheet and the script that the HTTP pages share, as text compiled into the
 * program; the server gives them out as /page.css and /page.js. The script offers a page its
 * building blocks: el makes elements, follow keeps an event stream open and hands each parsed
 * event to the page's handler, and stackedBars draws counts into an SVG. The class names that a
 * page gives to its tiles and bars pick their colours in the stylesheet. Both texts are raw
 * literals, so backslashes and quotes stand as they are, and each text ends at its own delimiter.
 */
#include "velkor/http/Page.hpp"

namespace velkor::http {

// The order of the rules matters. A tile's left border starts in --wait, and the .s- classes
// recolour it with the same specificity, so they win by standing after .tile. The media queries
// stand last for the same reason: they replace the .tiles columns and the .tile .state size.
// .s-remove adds an outline instead of recolouring the border; it covers the outer 4 pixels, so 8
// of the border's 12 still show the state. Colours shared by several rules are named once in :root
// and read through var(), in the plots as well.
const char* const kPageCss = R"css(
:root {
  --bg: #101418; --panel: #1b2128; --line: #2c343d; --text: #e8edf2; --dim: #9aa6b2;
  --ok: #2e9d4f; --bad: #d23b3b; --busy: #2f7fd8; --wait: #59636e; --swap: #d9a21b;
  font-family: system-ui, "DejaVu Sans", sans-serif;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font-size: 16px; }
header, main { padding: 12px 16px; }
header { background: var(--panel); border-bottom: 1px solid var(--line); }
h1 { font-size: 1.6em; margin: 0 0 4px 0; }
h2 { font-size: 1.1em; margin: 16px 0 8px 0; color: var(--dim); font-weight: normal; }
.facts { display: flex; flex-wrap: wrap; gap: 4px 24px; color: var(--dim); }
.facts b { color: var(--text); font-weight: 600; }
.away { background: var(--bad); color: #fff; padding: 8px 16px; font-weight: 600; }
.away[hidden] { display: none; }
.counts { display: flex; flex-wrap: wrap; gap: 8px 32px; font-size: 1.3em; }
.counts span b { font-size: 1.4em; }
.tiles { display: grid; gap: 12px; grid-template-columns: repeat(auto-fill, minmax(340px, 1fr)); }
.tile { background: var(--panel); border: 1px solid var(--line); border-left: 12px solid var(--wait);
        border-radius: 6px; padding: 12px; min-width: 0; }
.tile .port { font-size: 1.8em; font-weight: 700; overflow-wrap: anywhere; }
.tile .where { color: var(--dim); overflow-wrap: anywhere; }
.tile .state { font-size: 2em; font-weight: 700; margin: 6px 0; }
.tile .text { color: var(--dim); min-height: 1.3em; overflow-wrap: anywhere; }
.bar { height: 22px; background: var(--line); border-radius: 4px; overflow: hidden; margin: 6px 0; }
.bar > div { height: 100%; background: var(--busy); width: 0; }
.s-connecting, .s-programming { border-left-color: var(--busy); }
.s-updated { border-left-color: var(--ok); }
.s-updated .bar > div { background: var(--ok); }
.s-failed, .s-interrupted { border-left-color: var(--bad); }
.s-remove { outline: 4px solid var(--swap); outline-offset: -4px; }
.s-updated .state { color: var(--ok); } .s-failed .state, .s-interrupted .state { color: var(--bad); }
.s-programming .state, .s-connecting .state { color: #6fb0ff; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); overflow-wrap: anywhere; }
th { color: var(--dim); font-weight: normal; }
td.bad { color: var(--bad); } td.ok { color: var(--ok); }
svg.plot { width: 100%; height: 180px; display: block; }
svg.plot .ok { fill: var(--ok); } svg.plot .bad { fill: var(--bad); }
svg.plot text { fill: var(--dim); font-size: 11px; }
svg.plot line { stroke: var(--line); }
@media (min-width: 1600px) { body { font-size: 20px; } .tiles { grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); } }
@media (max-width: 600px) {
  body { font-size: 15px; } header, main { padding: 8px; }
  .tiles { grid-template-columns: 1fr; } .tile .state { font-size: 1.6em; }
  .wide { display: none; }
}
)css";

// follow closes a broken source before it sets its own timer, or the browser's reconnect could run
// beside the new one. stackedBars scales to the tallest bin, but to 1 at least, so that empty bins
// cause no division by zero: with a tallest bin of 12, the 156 free units of height give 13 per
// unit, and a part of 3 is 39 high. A label is allowed about 48 units of width: at a width of 960,
// 19 fit, so 48 bins get every third label. bytes shows 1536 as "1.5 KB", and seconds shows 125 as
// "2 min 5 s".
const char* const kPageJs = R"js(
"use strict";
// An element whose children are elements or texts; a text is always text.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v !== null && v !== undefined) e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}
function setText(e, text) { if (e.textContent !== text) e.textContent = text; }
function seconds(s) {
  if (s === null || s === undefined) return "";
  s = Math.round(s);
  return s < 60 ? s + " s" : Math.floor(s / 60) + " min " + (s % 60) + " s";
}
function bytes(n) {
  if (n === null || n === undefined) return "";
  return n < 1024 ? n + " B" : (n / 1024).toFixed(n < 10240 ? 1 : 0) + " KB";
}
// The events at `url`: `handlers[name](object)` for each named event; when
// the stream breaks, `onAway(true)` and a new try a second later.
function follow(url, handlers, onAway) {
  let source = null;
  function open() {
    source = new EventSource(url);
    source.onopen = () => onAway(false);
    for (const name of Object.keys(handlers)) {
      source.addEventListener(name, (e) => handlers[name](JSON.parse(e.data)));
    }
    source.onerror = () => {
      onAway(true);
      source.close();
      setTimeout(open, 1000);
    };
  }
  open();
}
// A new element of `svg` with its attributes and, when given, its text.
function svgAdd(svg, tag, attrs, text) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  svg.append(e);
  return e;
}
// Bars of stacked parts into `svg`: bins = [{label, parts: [{value, cls, title}]}],
// drawn at the plot's own width, so its texts keep their shape; drawn again
// when the window's width changes.
const plots = new Map();
window.addEventListener("resize", () => plots.forEach((bins, svg) => stackedBars(svg, bins)));
function stackedBars(svg, bins) {
  plots.set(svg, bins);
  const ns = "http://www.w3.org/2000/svg";
  const w = Math.max(200, svg.clientWidth || 960), h = 180, left = 28, bottom = 18, top = 6;
  svg.setAttribute("viewBox", "0 0 " + w + " " + h);
  while (svg.firstChild) svg.firstChild.remove();
  const max = Math.max(1, ...bins.map((b) => b.parts.reduce((t, p) => t + p.value, 0)));
  const step = (w - left) / Math.max(1, bins.length);
  const scale = (h - bottom - top) / max;
  const add = (tag, attrs, text) => svgAdd(svg, tag, attrs, text);
  add("line", {x1: left, y1: h - bottom, x2: w, y2: h - bottom});
  add("text", {x: 2, y: top + 10}, max);
  add("text", {x: 2, y: h - bottom}, 0);
  bins.forEach((b, i) => {
    let y = h - bottom;
    for (const p of b.parts) {
      if (p.value <= 0) continue;
      const bh = p.value * scale;
      y -= bh;
      const r = add("rect", {x: left + i * step + 1, y: y, width: Math.max(1, step - 2), height: bh,
                             class: p.cls, "data-value": p.value, "data-bin": i});
      const t = document.createElementNS(ns, "title");
      t.textContent = b.label + ": " + p.value + " " + p.title;
      r.append(t);
    }
    const every = Math.ceil(bins.length / Math.max(1, Math.floor((w - left) / 48)));
    if (i % every === 0) add("text", {x: left + i * step + 1, y: h - 4}, b.label);
  });
}
)js";

}  // namespace velkor::http
