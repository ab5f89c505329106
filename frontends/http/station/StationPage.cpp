/*
 * Holds the station page as two raw string literals, the markup and the script that fills it. The
 * markup loads page.js before station.js, both deferred, so they run in that order once the
 * document is parsed; the script needs this, since it calls el, setText, seconds, bytes,
 * stackedBars and follow without defining them. Its last statement hands follow one handler per
 * named event: status redraws the heading, facts, counts, plot and the tile of each listed port,
 * port redraws one tile, and units replaces the table rows. The tiles map, keyed by port, lets
 * later events update a tile in place.
 */
#include "StationPage.hpp"

namespace velkor::http {

// The ids are a contract with the script, which looks up away, station, facts, counts, tiles, plot
// and the tbody under units: renaming one here alone leaves its handler with null. The containers
// start empty and show nothing until the first events arrive. The six column heads must keep the
// order in which showUnits appends its cells, and a head must carry the class wide exactly where
// its cells do, or a style that hides that class would shift the columns. The away banner starts
// hidden; the callback given to follow toggles it. The literal ends at the first )html" so the
// markup must not contain that sequence.
const char* const kStationHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velkor Loader station</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
<script src="/station.js" defer></script>
</head>
<body>
<div id="away" class="away" role="alert" hidden>The station is away: reconnecting ...</div>
<header>
<h1 id="station">Velkor Loader station</h1>
<div class="facts" id="facts"></div>
</header>
<main>
<div class="counts" id="counts"></div>
<h2>Ports</h2>
<div class="tiles" id="tiles"></div>
<h2>Units per hour, last 24 hours</h2>
<svg class="plot" id="plot" role="img" aria-label="Units per hour"></svg>
<h2>Last units</h2>
<table id="units">
<thead><tr><th>Started</th><th>Port</th><th class="wide">USB serial</th><th>Outcome</th><th>Time</th><th class="wide">Text</th></tr></thead>
<tbody></tbody>
</table>
</main>
</body>
</html>
)html";

// stateOf tests the port's state before the unit's; under remove_unit, a unit state other than
// updated or interrupted counts as failed. showTile shows MCU and percent only while updating with
// mcu above 0: mcu 2, mcu_count 3 and percent 40 give "MCU 2 of 3", "40 %" and a 40% bar. A null
// percent leaves that text empty and the bar at 0, or at 100 once the unit is updated. showStatus
// drops facts whose value is an empty string; a null signature reads "none", while a missing one
// adds no fact. Yield is rounded to a tenth: 0.9567 gives 95.7 %, and null gives a dash.
const char* const kStationJs = R"js(
"use strict";
const tiles = new Map();
let ended = false;

function base(path) { return String(path).split(/[\\/]/).pop(); }
function localTime(iso) {
  const d = new Date(iso);
  return isNaN(d) ? String(iso) : d.toLocaleString([], {hour12: false});
}

// The state in words and the tile's colour class.
function stateOf(t) {
  if (t.state === "remove_unit") {
    const how = t.unit_state === "updated" || t.unit_state === "interrupted" ? t.unit_state : "failed";
    return [how + ", remove the unit", "s-" + how + " s-remove"];
  }
  if (t.state === "waiting_for_unit") return ["waiting for a unit", "s-waiting"];
  if (t.state === "updating") {
    if (t.unit_state === "programming") return ["programming", "s-programming"];
    if (t.unit_state === "connecting") return ["connecting", "s-connecting"];
    return ["waiting for a unit", "s-waiting"];
  }
  if (["updated", "failed", "interrupted"].includes(t.unit_state)) return [t.unit_state, "s-" + t.unit_state];
  return ["stopped", "s-stopped"];
}

function tileFor(port) {
  let t = tiles.get(port);
  if (t) return t;
  const parts = {
    port: el("div", {class: "port"}), where: el("div", {class: "where"}),
    state: el("div", {class: "state"}), mcu: el("div", {class: "mcu"}),
    fill: el("div", {}), percent: el("div", {class: "percent"}),
    time: el("div", {class: "time"}), text: el("div", {class: "text"}),
  };
  parts.root = el("section", {class: "tile", "data-port": port}, parts.port, parts.where, parts.state,
                  parts.mcu, el("div", {class: "bar"}, parts.fill), parts.percent, parts.time, parts.text);
  document.getElementById("tiles").append(parts.root);
  tiles.set(port, parts);
  return parts;
}

function showTile(t) {
  const p = tileFor(t.station_port);
  const [words, cls] = stateOf(t);
  p.root.className = "tile " + cls;
  p.root.dataset.state = words;
  setText(p.port, t.station_port);
  setText(p.where, [t.device_path, t.usb_serial ? "USB serial " + t.usb_serial : null].filter(Boolean).join(" · "));
  setText(p.state, words);
  const busy = t.state === "updating" && t.mcu > 0;
  setText(p.mcu, busy ? "MCU " + t.mcu + " of " + t.mcu_count : "");
  const percent = busy && t.percent !== null ? t.percent : (t.unit_state === "updated" ? 100 : 0);
  p.fill.style.width = percent + "%";
  setText(p.percent, busy && t.percent !== null ? t.percent + " %" : "");
  setText(p.time, t.duration_s > 0 ? "Unit time " + seconds(t.duration_s) : "");
  setText(p.text, t.message || "");
  p.root.dataset.updated = String(t.succeeded);
  p.root.dataset.failed = String(t.failed);
}

function showStatus(s) {
  ended = s.ended;
  setText(document.getElementById("station"), "Station " + s.station);
  document.title = s.station + " · Velkor Loader station";
  const facts = document.getElementById("facts");
  const f = s.file || {};
  const items = [
    ["File", f.path ? base(f.path) : "", "file"],
    ["Size", bytes(f.size), "size"],
    ["SHA-256", f.sha256 ? f.sha256.slice(0, 12) + "…" : "", "sha256"],
    ["Family", s.family === null || s.family === undefined ? "" : s.family, "family"],
  ];
  if (f.signature) {
    const key = f.signature.key_id === null ? "unreadable" : f.signature.key_id;
    items.push(["Signed by key", key + (f.signature.trusted ? " (trusted)" : " (not trusted)"), "signature"]);
  } else if (f.signature === null) {
    items.push(["Signature", f.unsigned_allowed ? "none (unsigned allowed)" : "none", "signature"]);
  }
  if (s.records) {
    items.push(["Records", s.records.path, "records"]);
    if (s.records.server) {
      items.push(["Records server", s.records.server + (s.records.pending === null ? "" : ", " + s.records.pending + " pending"), "server"]);
    }
  }
  if (s.ended) items.push(["Station", "stopped", "ended"]);
  facts.replaceChildren(...items.filter((i) => i[1] !== "").map(
      ([k, v, id]) => el("span", {"data-fact": id}, k + " ", el("b", {}, v))));
  const sha = facts.querySelector('[data-fact="sha256"] b');
  if (sha) sha.title = f.sha256;

  const t = s.today;
  document.getElementById("counts").replaceChildren(
      el("span", {}, "Today ", el("b", {id: "today-units"}, t.units), " units"),
      el("span", {}, el("b", {id: "today-succeeded"}, t.succeeded), " succeeded"),
      el("span", {}, el("b", {id: "today-failed"}, t.failed), " failed"),
      el("span", {}, "yield ", el("b", {id: "today-yield"}, t.yield === null ? "–" : Math.round(t.yield * 1000) / 10 + " %")));
  stackedBars(document.getElementById("plot"), s.hours.map((h) => ({
    label: new Date(h.start).getHours().toString().padStart(2, "0") + ":00",
    parts: [{value: h.succeeded, cls: "ok", title: "succeeded"}, {value: h.failed, cls: "bad", title: "failed"}],
  })));
  for (const port of s.ports) showTile(port);
}

function showUnits(u) {
  const body = document.querySelector("#units tbody");
  body.replaceChildren(...u.units.map((r) => el("tr", {},
      el("td", {}, localTime(r.started)), el("td", {}, r.port), el("td", {class: "wide"}, r.usb_serial || ""),
      el("td", {class: r.outcome === "updated" ? "ok" : "bad"}, r.outcome), el("td", {}, seconds(r.duration_s)),
      el("td", {class: "wide"}, r.message || ""))));
}

follow("/api/events", {status: showStatus, port: showTile, units: showUnits},
       (away) => { document.getElementById("away").hidden = !away; });
)js";

}  // namespace velkor::http
