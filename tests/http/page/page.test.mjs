// The station's page in headless chromium while a station of three
// simulated controllers runs, one of which rejects a block: the tiles go
// through their states in order, the counts and the plot agree with the
// records file, a file named like markup shows as text, the page is usable
// at three sizes (screenshots kept), and it recovers when the station is
// started again, then with the file signed by a trusted key, which the
// header names.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import * as st from "./station.mjs";

st.deadline(150000, "the page test");
const artefacts = process.env.VELKOR_ARTEFACTS || st.tempDir("page-artefacts");
fs.mkdirSync(artefacts, {recursive: true});
const dir = st.tempDir("velkor-page");
const env = st.environment(dir);
const xss = "<img src=x onerror=alert(1)>.vkr";
const image = st.shortImage(env, path.join(dir, xss));
const db = path.join(dir, "records.db");
const port = await st.freePort();
const args = [image, "--port", "COM1", "--port", "COM2", "--port", "COM3", "--loop",
              "--records", db, "--http", "127.0.0.1:" + port];

const sims = [await st.startSim(env, 1, ["--code", "2"]), await st.startSim(env, 2, ["--code", "2"]),
              await st.startSim(env, 3, ["--code", "2", "--fault", "badsum:block=3"])];
let station = await st.startStation(env, args);
const browser = await st.browser(dir);
const {page, dialogs, errors} = await st.watchedPage(browser);
// Every state each tile showed, in order.
await page.evaluateOnNewDocument(() => {
  window.shown = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.attributeName === "data-state") window.shown.push([r.target.dataset.port, r.target.dataset.state]);
    }
  }).observe(document, {attributes: true, attributeFilter: ["data-state"], subtree: true});
});
await page.setViewport({width: 1920, height: 1080});
await page.goto(station.url, {waitUntil: "domcontentloaded"});

const tileStates = () => page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll(".tile")].map((t) => [t.dataset.port, t.dataset.state])));
await st.waitFor(async () => {
  const s = await tileStates();
  return s.COM1 === "updated, remove the unit" && s.COM2 === "updated, remove the unit" &&
         s.COM3 === "failed, remove the unit";
}, 40000, "three units to end");

// Each tile went from waiting through its unit to the swap, in order.
const shown = await page.evaluate(() => window.shown);
for (const [port, last] of [["COM1", "updated"], ["COM2", "updated"], ["COM3", "failed"]]) {
  const states = shown.filter(([p]) => p === port).map(([, s]) => s)
      .filter((s, i, all) => i === 0 || s !== all[i - 1]);
  assert.deepEqual(states.filter((s) => s !== "waiting for a unit").slice(0, 3),
                   ["connecting", "programming", last + ", remove the unit"], port + ": " + states.join(" > "));
}

// The counts and the bars, against the records file.
const rows = st.records(env, db);
assert.equal(rows.length, 3);
const midnight = new Date();
midnight.setHours(0, 0, 0, 0);
const today = rows.filter((r) => new Date(r.started) >= midnight);
const ok = today.filter((r) => r.outcome === "updated").length;
await st.waitFor(() => page.evaluate(() => document.getElementById("today-units")?.textContent === "3"),
                 15000, "today's count");
const counts = await page.evaluate(() => ({
  units: document.getElementById("today-units").textContent,
  succeeded: document.getElementById("today-succeeded").textContent,
  failed: document.getElementById("today-failed").textContent,
  yield: document.getElementById("today-yield").textContent,
  okBars: [...document.querySelectorAll("#plot rect.ok")].reduce((t, r) => t + Number(r.dataset.value), 0),
  badBars: [...document.querySelectorAll("#plot rect.bad")].reduce((t, r) => t + Number(r.dataset.value), 0),
  tableRows: document.querySelectorAll("#units tbody tr").length,
}));
assert.deepEqual(counts, {units: String(today.length), succeeded: String(ok), failed: String(today.length - ok),
                          yield: Math.round(ok / today.length * 1000) / 10 + " %",
                          okBars: ok, badBars: today.length - ok, tableRows: 3});

// The file's name is text, never markup.
const file = await page.evaluate(() => ({
  text: document.querySelector('[data-fact="file"] b').textContent,
  images: document.querySelectorAll("img").length,
  signature: document.querySelector('[data-fact="signature"] b')?.textContent,
}));
assert.deepEqual(file, {text: xss, images: 0, signature: "none"});
assert.deepEqual(dialogs, []);

// Readable from afar at 1920x1080, usable at 1280x720 and at 390 px.
for (const [width, height] of [[1920, 1080], [1280, 720], [390, 844]]) {
  await page.setViewport({width, height});
  const fit = await page.evaluate(() => ({
    overflow: document.documentElement.scrollWidth > window.innerWidth,
    stateFont: parseFloat(getComputedStyle(document.querySelector(".tile .state")).fontSize),
    tilesVisible: [...document.querySelectorAll(".tile")].every((t) => t.getBoundingClientRect().width > 0),
  }));
  assert.equal(fit.overflow, false, width + " px: the page is wider than the window");
  assert.ok(fit.tilesVisible, width + " px");
  if (width === 1920) assert.ok(fit.stateFont >= 36, "state text " + fit.stateFont + " px at 1920");
  await page.screenshot({path: path.join(artefacts, "station-" + width + "x" + height + ".png"), fullPage: width === 390});
}
await page.setViewport({width: 1280, height: 720});

// The units are taken off; the station goes and says so, and the page
// follows the station started again.
for (const s of sims) await st.stop(s);
await st.waitFor(async () => Object.values(await tileStates()).every((s) => s === "waiting for a unit"),
                 30000, "the ports to wait again");
station.child.kill("SIGINT");
assert.equal(await st.exited(station.child), 130, station.err);
await st.waitFor(() => page.evaluate(() => !document.getElementById("away").hidden), 15000, "the away notice");
// Started again with the file signed by a key it trusts: the header says so.
const pub = path.join(dir, "maker.pub");
spawnSync("minisign", ["-G", "-W", "-p", pub, "-s", path.join(dir, "maker.key")], {stdio: "ignore"});
spawnSync("minisign", ["-S", "-s", path.join(dir, "maker.key"), "-m", image, "-t", "page test"], {stdio: "ignore"});
const keyId = fs.readFileSync(pub, "utf8").split("\n")[0].trim().split(" ").pop();
station = await st.startStation(env, [...args, "--trusted-key", pub]);
await st.waitFor(() => page.evaluate(() => document.getElementById("away").hidden), 15000, "the page to reconnect");
await st.waitFor(async () => (await page.evaluate(() =>
    document.querySelector('[data-fact="signature"] b')?.textContent))?.toUpperCase() === keyId.toUpperCase() + " (TRUSTED)",
                 15000, "the signature's key " + keyId);
await st.waitFor(() => page.evaluate(() => document.getElementById("today-units").textContent === "3"),
                 15000, "the counts from the records file after the restart");
assert.deepEqual(Object.values(await tileStates()), ["waiting for a unit", "waiting for a unit", "waiting for a unit"]);
station.child.kill("SIGINT");
assert.equal(await st.exited(station.child), 130);
assert.deepEqual(errors, []);
await browser.close();
fs.rmSync(dir, {recursive: true, force: true});
console.log("page test passed; screenshots in " + artefacts);
