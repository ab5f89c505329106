// The station page's costs, measured against three simulated controllers:
//   - the units' time and the station's own CPU without --http, then with it
//     and ten clients reading /api/events: the server's share of the
//     station's wall time, and whether the units took longer; and the units'
//     time while 1,000 idle connections and a client that never reads its
//     events hold on to the server;
//   - worker event to the browser's DOM: when a progress line came out of
//     the station against when the tile showed that percent (median, 95th);
//   - the page's first paint and its first tiles, in fresh page loads.
// Run after `ctest --preset dev -R http.npm_ci` (which installs the npm
// packages beside this script): node build/dev/tests/http/node/page-bench.mjs
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";

import * as st from "./station.mjs";

// The CPU time of every thread of a process so far, in seconds, from the
// scheduler's nanoseconds (finer than /proc/PID/stat's clock ticks).
function cpuSeconds(pid) {
  let ns = 0;
  for (const task of fs.readdirSync("/proc/" + pid + "/task")) {
    ns += Number(fs.readFileSync("/proc/" + pid + "/task/" + task + "/schedstat", "utf8").split(" ")[0]);
  }
  return ns / 1e9;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const dir = st.tempDir("velkor-page-bench");
const env = st.environment(dir);
// Longer units than the tests': all but the first quarter of code 2's
// sample erased.
const image = path.join(dir, "code2.vkr");
{
  const made = spawnSync(st.sim, ["make-image", "--code", "2", "--out", image], {env});
  if (made.status !== 0) throw new Error("make-image: " + made.stderr);
  const bytes = fs.readFileSync(image);
  bytes.fill(0xff, 0x1400, 0x4000);
  fs.writeFileSync(image, bytes);
}

// 1,000 idle connections and an event client that never reads, held while
// the units flash.
async function hostile(url) {
  const {port} = new URL(url);
  const sockets = [];
  for (let i = 0; i < 1000; ++i) {
    const s = net.connect(Number(port), "127.0.0.1");
    s.on("error", () => {});
    s.pause();
    sockets.push(s);
  }
  const stalled = net.connect(Number(port), "127.0.0.1", () => {
    stalled.write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  });
  stalled.on("error", () => {});
  stalled.pause();
  sockets.push(stalled);
  return () => sockets.forEach((s) => s.destroy());
}

async function run(http, clients, browse, attack = false) {
  const db = path.join(dir, "records-" + Date.now() + ".db");
  const sims = [];
  for (let n = 1; n <= 3; ++n) sims.push(await st.startSim(env, n, ["--code", "2"]));
  const args = [image, "--port", "COM1", "--port", "COM2", "--port", "COM3", "--loop", "--records", db];
  if (http) args.push("--http", "127.0.0.1:0");
  const start = Date.now();
  const station = http ? await st.startStation(env, args) : await startPlain(args);
  const readers = [];
  for (let i = 0; i < clients; ++i) {
    const controller = new AbortController();
    const r = await fetch(station.url + "api/events", {signal: controller.signal});
    const reader = r.body.getReader();
    (async () => { try { for (;;) { if ((await reader.read()).done) break; } } catch { /* aborted */ } })();
    readers.push(controller);
  }
  let dom = null;
  if (browse) dom = await browse(station);
  const release = attack ? await hostile(station.url) : () => {};
  await st.waitFor(() => station.objects.filter((o) => o.type === "result" && o.station_port).length === 3,
                   120000, "three units");
  const wall = (Date.now() - start) / 1000;
  const cpu = cpuSeconds(station.child.pid);
  const units = station.objects.filter((o) => o.type === "result" && o.station_port).map((o) => o.duration_s);
  const shown = dom ? await dom() : null;
  for (const c of readers) c.abort();
  release();
  for (const s of sims) await st.stop(s);
  station.child.kill("SIGINT");
  await st.exited(station.child);
  return {wall, cpu, unit: units.reduce((a, b) => a + b, 0) / units.length, station, shown};
}

async function startPlain(args) {
  // The same station without --http: its first object carries no address.
  const child = st.track(spawn(st.loader, ["--json", "station", ...args], {env, stdio: ["ignore", "pipe", "ignore"]}));
  const station = {child, objects: []};
  readline.createInterface({input: child.stdout}).on("line", (l) => station.objects.push(JSON.parse(l)));
  return station;
}

const browser = await st.browser(dir);
const plain = await run(false, 0);
const served = await run(true, 10, async (station) => {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    window.seen = [];
    new MutationObserver((records) => {
      const at = performance.timeOrigin + performance.now();
      for (const r of records) {
        const tile = r.target.parentElement?.closest?.(".tile") || r.target.closest?.(".tile");
        if (tile && (r.target.classList?.contains("percent") || r.target.parentElement?.classList.contains("percent"))) {
          window.seen.push([tile.dataset.port, tile.querySelector(".percent").textContent, at]);
        }
      }
    }).observe(document, {subtree: true, childList: true, characterData: true});
  });
  await page.goto(station.url);
  return () => page.evaluate(() => window.seen);
});
const attacked = await run(true, 0, null, true);
const delays = [];
for (const [port, text, at] of served.shown) {
  const percent = parseInt(text, 10);
  const line = served.station.objects.find((o) => o.event === "progress" && o.station_port === port && o.percent === percent);
  if (line) delays.push(at - line.at);
}

// First paint and first tiles of fresh loads of a running station.
const sims = [];
for (let n = 1; n <= 3; ++n) sims.push(await st.startSim(env, n, ["--code", "2"]));
const station = await st.startStation(env, [image, "--port", "COM1", "--port", "COM2", "--port", "COM3", "--loop",
                                           "--no-records", "--http", "127.0.0.1:0"]);
const paints = [];
const tiles = [];
for (let i = 0; i < 7; ++i) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.evaluateOnNewDocument(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector(".tile")) {
        window.firstTile = performance.now();
        observer.disconnect();
      }
    }).observe(document, {subtree: true, childList: true});
  });
  await page.goto(station.url, {waitUntil: "load"});
  await page.waitForFunction(() => window.firstTile !== undefined &&
                                   performance.getEntriesByName("first-contentful-paint").length > 0);
  const t = await page.evaluate(() => ({
    paint: performance.getEntriesByName("first-contentful-paint")[0].startTime, tiles: window.firstTile}));
  if (i > 0) {  // the first load starts the browser's processes
    paints.push(t.paint);
    tiles.push(t.tiles);
  }
  await context.close();
}
for (const s of sims) await st.stop(s);
station.child.kill("SIGINT");
await st.exited(station.child);
await browser.close();

const share = (served.cpu - plain.cpu) / served.wall;
console.log(JSON.stringify({
  units_s: {without_http: +plain.unit.toFixed(3), with_http_and_10_clients: +served.unit.toFixed(3),
            ratio: +(served.unit / plain.unit).toFixed(4),
            under_1000_idle_connections_and_a_stalled_client: +attacked.unit.toFixed(3),
            ratio_under_attack: +(attacked.unit / plain.unit).toFixed(4)},
  station_cpu_s: {without_http: +plain.cpu.toFixed(4), with_http_and_10_clients: +served.cpu.toFixed(4),
                  wall_s: +served.wall.toFixed(1), server_share_of_wall: +(share * 100).toFixed(3) + " %"},
  event_to_dom_ms: {samples: delays.length, median: +median(delays).toFixed(1), p95: +pct(delays, 0.95).toFixed(1)},
  first_contentful_paint_ms: {median: +median(paints).toFixed(1), max: +Math.max(...paints).toFixed(1)},
  tiles_shown_ms: {median: +median(tiles).toFixed(1), max: +Math.max(...tiles).toFixed(1)},
}, null, 2));
fs.rmSync(dir, {recursive: true, force: true});
