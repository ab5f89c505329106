/*
 * Holds the markup, styles and script of a browser page that shows production stations, hourly and
 * daily unit counts, failures by reason and firmware files, and that searches single units. The
 * markup is an empty frame: the script fills it by element id whenever a report event arrives on
 * /api/line/events. Searches go their own way, from the form through a fetch of /api/line/units
 * into the units table, with the same filters put on the CSV link. The script keeps the last
 * status, the cursor for the next page of units and the colour given to each outcome, so drawings
 * and legend agree between reports.
 */
#include "LinePage.hpp"

namespace velkor::http {

// The ids, input names and column order here are a contract with the script. An id it looks up and
// does not find gives null, and the function using it stops there. Input names go into the query
// string unchanged, so renaming one changes the request. Table cells are built by position, so a
// new heading needs a cell at the same place in files() or fetchUnits(), with class "wide" on both
// or neither. Both scripts are deferred, which runs them in this order after the markup is parsed:
// line.js calls page.js helpers such as follow() as soon as it loads.
const char* const kLineHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>The line at a glance</title>
<link rel="stylesheet" href="/page.css">
<link rel="stylesheet" href="/line.css">
<script src="/page.js" defer></script>
<script src="/line.js" defer></script>
</head>
<body>
<div id="away" class="away" role="alert" hidden></div>
<header>
<h1>The line at a glance</h1>
<div class="facts" id="facts"></div>
</header>
<main>
<h2>Stations today</h2>
<div class="tiles" id="tiles"></div>
<h2>Units per hour, last 24 hours</h2>
<svg class="plot" id="hours" role="img" aria-label="Units per hour"></svg>
<h2>Units per day, last 30 days</h2>
<svg class="plot" id="days" role="img" aria-label="Units per day"></svg>
<div class="legend" id="legend"></div>
<h2>Failures by reason, last 30 days</h2>
<svg class="plot" id="pareto" role="img" aria-label="Failures by reason"></svg>
<h2>Firmware files in use, last 30 days</h2>
<table id="files">
<thead><tr><th>SHA-256</th><th>File</th><th class="wide">Signing key</th><th>Units</th><th>Updated</th><th class="wide">Last used</th></tr></thead>
<tbody></tbody>
</table>
<h2>Find units</h2>
<form class="search" id="search">
<label>From <input type="datetime-local" name="from"></label>
<label>To <input type="datetime-local" name="to"></label>
<label>Station <input name="station" list="station-names" size="14"></label>
<label>Port <input name="port" size="10"></label>
<label>Outcome <input name="outcome" list="outcome-names" size="16"></label>
<label>File SHA-256 <input name="file" size="20"></label>
<label>USB serial <input name="usb_serial" size="12"></label>
<button type="submit">Search</button>
<a class="button" id="csv" href="/api/line/units.csv" download="units.csv">Download CSV</a>
</form>
<datalist id="station-names"></datalist>
<datalist id="outcome-names"></datalist>
<div class="found" id="found"></div>
<table id="units">
<thead><tr><th>Started</th><th>Station</th><th>Port</th><th class="wide">USB serial</th><th>Outcome</th><th class="wide">File</th><th>Time</th></tr></thead>
<tbody></tbody>
</table>
<p><button type="button" id="more" hidden>More</button></p>
</main>
</body>
</html>
)html";

// Linked after /page.css, so at equal specificity a rule here wins; the var() colours are not set
// in this sheet. Classes o1 to o5 are the ones classOf() in the script hands out, and each colour
// stands twice, as fill for the bars and as background for the legend. Change both together, or
// the legend no longer matches the plot, and change the script's modulo with the number of
// classes. The polyline needs "fill: none" because SVG fills it black by default, which would
// cover the bars. The legend's empty i elements need inline-block for their width and height to
// apply.
const char* const kLineCss = R"css(
.tile.s-quiet { border-left-color: var(--swap); }
.tile .big { font-size: 1.3em; font-weight: 700; }
.tile .quiet { color: var(--swap); font-weight: 600; }
.tile .yield-low { color: var(--bad); }
svg.plot .o1 { fill: #d23b3b; } svg.plot .o2 { fill: #e07b24; } svg.plot .o3 { fill: #b34fc4; }
svg.plot .o4 { fill: #d9a21b; } svg.plot .o5 { fill: #8a5a44; }
.legend .ok { background: var(--ok); } .legend .o1 { background: #d23b3b; }
.legend .o2 { background: #e07b24; } .legend .o3 { background: #b34fc4; }
.legend .o4 { background: #d9a21b; } .legend .o5 { background: #8a5a44; }
svg.plot polyline { fill: none; stroke: var(--text); stroke-width: 2; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; color: var(--dim); }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: middle; }
form.search { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: end; }
form.search label { display: flex; flex-direction: column; color: var(--dim); font-size: 0.9em; }
form.search input, form.search select, form.search button, a.button {
  font: inherit; background: var(--panel); color: var(--text); border: 1px solid var(--line);
  border-radius: 4px; padding: 4px 8px; }
a.button { text-decoration: none; display: inline-block; }
.found { margin: 8px 0; color: var(--dim); }
.error { color: var(--bad); }
td.digest { font-family: monospace; }
td.digest.pick { cursor: pointer; text-decoration: underline dotted; }
)css";

// classOf() numbers failure outcomes as they are first met: "updated" already fills one map entry,
// so the first failure gets o1, the fifth o5, and the sixth shares o1 again. pareto() scales by
// failures[0], so the list must come largest first; with 6, 3 and 1 units the bars are 156, 78 and
// 26 high and the line passes 60, 90 and 100 %. A status without a report updates the banner and
// facts but leaves the earlier figures standing. query() turns the form's local times into UTC.
// "More" adds the cursor from the previous reply and appends rows, while a new search replaces
// them.
const char* const kLineJs = R"js(
"use strict";
let last = null;
let next = null;
// Failure outcomes keep their colour for as long as the page is open.
const outcomeClass = new Map([["updated", "ok"]]);
function classOf(outcome) {
  if (!outcomeClass.has(outcome)) outcomeClass.set(outcome, "o" + (1 + (outcomeClass.size - 1) % 5));
  return outcomeClass.get(outcome);
}
function localTime(iso) {
  const d = new Date(iso);
  return isNaN(d) ? String(iso) : d.toLocaleString([], {hour12: false});
}
function percent(x) { return x === null ? "-" : (100 * x).toFixed(1) + " %"; }
function ago(iso, now) {
  const s = Math.max(0, (new Date(now) - new Date(iso)) / 1000);
  return s < 3600 ? Math.round(s / 60) + " min ago" : (s / 3600).toFixed(1) + " h ago";
}

function plot(id, bins, label) {
  stackedBars(document.getElementById(id), bins.map((b) => ({
    label: label(new Date(b.start)),
    parts: Object.entries(b.outcomes).sort((x, y) => (x[0] === "updated" ? -1 : y[0] === "updated" ? 1 : 0))
      .map(([outcome, n]) => ({value: n, cls: classOf(outcome), title: outcome})),
  })));
}

// Bars most first, each named with its count, and the running share of
// all failures as a line over them.
function pareto(failures) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.getElementById("pareto");
  // As wide as it is shown, so that its texts keep their size.
  const w = Math.max(200, svg.clientWidth || 960), h = 180, bottom = 18, top = 6;
  svg.setAttribute("viewBox", "0 0 " + w + " " + h);
  while (svg.firstChild) svg.firstChild.remove();
  const add = (tag, attrs, text) => svgAdd(svg, tag, attrs, text);
  add("line", {x1: 0, y1: h - bottom, x2: w, y2: h - bottom});
  const total = failures.reduce((t, f) => t + f.units, 0);
  if (total === 0) {
    add("text", {x: 4, y: h / 2}, "no failures");
    return;
  }
  const max = failures[0].units;
  const step = w / failures.length;
  const room = h - bottom - top;
  let sum = 0;
  const points = [];
  failures.forEach((f, i) => {
    const bh = room * f.units / max;
    const r = add("rect", {x: i * step + 1, y: h - bottom - bh, width: Math.max(1, step - 2), height: bh,
                           class: classOf(f.reason), "data-value": f.units, "data-bin": i});
    r.append(document.createElementNS(ns, "title"));
    r.firstChild.textContent = f.reason + ": " + f.units;
    add("text", {x: i * step + 4, y: h - 4}, f.reason + " " + f.units);
    sum += f.units;
    points.push((i + 0.5) * step + "," + (h - bottom - room * sum / total));
  });
  add("polyline", {points: points.join(" ")});
  add("text", {x: w - 40, y: top + 10}, "100 %");
}

function tiles(report) {
  const box = document.getElementById("tiles");
  box.replaceChildren(...report.stations.map((s) => {
    const quiet = s.quiet && s.last_started ? el("div", {class: "quiet"}, "quiet: last unit " + ago(s.last_started, report.now)) : null;
    return el("div", {class: "tile" + (s.quiet ? " s-quiet" : s.last_outcome === "updated" ? " s-updated" : s.last_outcome ? " s-failed" : ""),
                      "data-station": s.station},
      el("div", {class: "port"}, s.station),
      el("div", {class: "big"}, el("span", {class: "units"}, s.units_today), " units today, yield ",
         el("span", {class: "yield" + (s.yield !== null && s.yield < 0.9 ? " yield-low" : "")}, percent(s.yield))),
      el("div", {class: "text"}, s.last_started ? "last unit " + localTime(s.last_started) + ": " + s.last_outcome : "no unit yet"),
      quiet);
  }));
  document.getElementById("station-names").replaceChildren(...report.stations.map((s) => el("option", {value: s.station})));
}

function files(report) {
  document.querySelector("#files tbody").replaceChildren(...report.files.map((f) => {
    const digest = f.sha256 === null ? "-" : f.sha256.slice(0, 16) + "...";
    const cell = el("td", {class: f.sha256 === null ? "digest" : "digest pick", title: f.sha256 || ""}, digest);
    if (f.sha256 !== null) {
      cell.addEventListener("click", () => { document.querySelector("#search [name=file]").value = f.sha256; search(); });
    }
    return el("tr", {}, cell, el("td", {}, f.name === null ? "-" : f.name),
              el("td", {class: "wide digest"}, f.signing_key === null ? "unsigned" : f.signing_key), el("td", {}, f.units),
              el("td", {}, f.updated), el("td", {class: "wide"}, localTime(f.last_hour)));
  }));
}

function show(status) {
  last = status;
  const away = document.getElementById("away");
  away.hidden = status.connected;
  setText(away, status.connected ? "" : "The records server cannot be read: " + status.error + ". Trying again ...");
  const facts = document.getElementById("facts");
  facts.replaceChildren(el("span", {}, "records server ", el("b", {}, status.server)),
    status.report ? el("span", {}, "read ", el("b", {}, localTime(status.report.now))) : null);
  const r = status.report;
  if (!r) return;
  tiles(r);
  plot("hours", r.hours, (d) => String(d.getHours()).padStart(2, "0") + ":00");
  plot("days", r.days, (d) => (d.getMonth() + 1) + "-" + d.getDate());
  pareto(r.failures);
  files(r);
  const seen = new Set();
  for (const b of r.days) for (const o of Object.keys(b.outcomes)) seen.add(o);
  for (const f of r.failures) seen.add(f.reason);
  document.getElementById("legend").replaceChildren(...[...seen].map((o) => el("span", {}, el("i", {class: classOf(o)}), o)));
  document.getElementById("outcome-names").replaceChildren(...[...seen].map((o) => el("option", {value: o})));
}

function query() {
  const form = document.getElementById("search");
  const params = new URLSearchParams();
  for (const e of form.elements) {
    if (!e.name || !e.value.trim()) continue;
    let v = e.value.trim();
    if (e.type === "datetime-local") v = new Date(v).toISOString();
    params.set(e.name, v);
  }
  return params;
}

async function fetchUnits(params, append) {
  const found = document.getElementById("found");
  const body = document.querySelector("#units tbody");
  const reply = await fetch("/api/line/units?" + params.toString());
  const data = await reply.json();
  if (!reply.ok) {
    found.replaceChildren(el("span", {class: "error"}, data.error));
    return;
  }
  const rows = data.units.map((u) => el("tr", {"data-id": u.id},
    el("td", {}, localTime(u.started)), el("td", {}, u.host), el("td", {}, u.port),
    el("td", {class: "wide"}, u.usb_serial || ""), el("td", {class: u.outcome === "updated" ? "ok" : "bad"}, u.outcome),
    el("td", {class: "wide", title: u.file.sha256 || ""}, u.file.path || ""), el("td", {}, seconds(u.duration_s))));
  if (append) body.append(...rows); else body.replaceChildren(...rows);
  if (!append) found.replaceChildren(el("span", {id: "total"}, data.total), " units");
  next = data.next;
  document.getElementById("more").hidden = next === null;
}

function search() {
  const params = query();
  document.getElementById("csv").href = "/api/line/units.csv?" + params.toString();
  fetchUnits(params, false);
}

window.addEventListener("resize", () => { if (last && last.report) pareto(last.report.failures); });
document.getElementById("search").addEventListener("submit", (e) => { e.preventDefault(); search(); });
document.getElementById("more").addEventListener("click", () => {
  const params = query();
  params.set("after_time", next.after_time);
  params.set("after_id", next.after_id);
  fetchUnits(params, true);
});
follow("/api/line/events", {report: show}, (away) => {
  const banner = document.getElementById("away");
  if (away) {
    banner.hidden = false;
    setText(banner, "The line's service is away: reconnecting ...");
  } else if (last) {
    show(last);
  }
});
)js";

}  // namespace velkor::http
