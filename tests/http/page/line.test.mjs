// The line's page (velkor-loader serve) in headless chromium over a
// PostgreSQL 15 server of the test's own, read by a role that may only read
// the views: the tiles, the bars and the Pareto agree with SQL counts over
// the same rows; a search and its CSV agree with `records --server`; a
// unit a running station forwards shows within 5 s; station and file names
// made like markup show as text; the server's rules hold (token, Host,
// limits); the database stopped and started again while the page is open
// is said and recovered from, and so is a newer schema, the password
// never shown. Screenshots at three sizes are kept.
import assert from "node:assert/strict";
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import {LineDb} from "./line-db.mjs";
import * as st from "./station.mjs";

st.deadline(150000, "the line page test");
const artefacts = process.env.VELKOR_ARTEFACTS || st.tempDir("line-artefacts");
fs.mkdirSync(artefacts, {recursive: true});
const dir = st.tempDir("velkor-line");
fs.chmodSync(dir, 0o755);  // the server runs as nobody under it
const env = st.environment(dir);
const db = new LineDb(dir);
db.sql("postgres", "CREATE DATABASE line");
const admin = db.server("line");
const password = "View-Pass-9";

// The schema as velkor-loader makes it, and a role that may read the views.
const made = spawnSync(st.loader, ["records", "--server", admin], {env, encoding: "utf8"});
assert.equal(made.status, 0, made.stderr);
db.sql("line", "CREATE ROLE viewer LOGIN PASSWORD '" + password + "'; GRANT SELECT ON schema_version, " +
       "line_units, line_units_per_hour, line_failures_by_reason, line_units_per_file TO viewer");
// Six days of units of four stations, one of them and one file named like markup.
const xss = "<img src=x onerror=alert(1)>";
db.sql("line", `INSERT INTO updates (id, host, started, port, device_path, usb_serial, outcome,
  duration_s, file_path, file_sha256, file_signature_key_id) SELECT gen_random_uuid(),
  CASE n % 4 WHEN 0 THEN '${xss}' ELSE 'line2-bench' || (n % 4) END, now() - make_interval(mins => n * 7),
  'COM' || (n % 3), '/dev/ttyUSB' || (n % 3), 'FT' || n,
  CASE WHEN n % 9 = 0 THEN 'transfer_failed_checksum' WHEN n % 13 = 0 THEN 'no_controller' ELSE 'updated' END,
  11.5, CASE WHEN n % 5 = 0 THEN '/fw/${xss}.vkr' ELSE '/fw/code2.vkr' END,
  repeat(CASE WHEN n % 5 = 0 THEN 'b' ELSE 'a' END, 64), CASE WHEN n % 5 = 0 THEN NULL ELSE '3F7A09C2D15B8E46' END
  FROM generate_series(1, 1200) n`);

// What serve refuses before it listens: a usage error naming the setting.
const noServer = {...env};
delete noServer.VELKOR_RECORDS_SERVER;
for (const [args, said] of [
  [["--http", "0"], "--records-server: name the line's records server"],
  [["--records-server", admin], "--http: name the [ADDR:]PORT"],
  [["--records-server", admin, "--http", "0.0.0.0:0"], "an address other than loopback needs --http-token FILE"],
  [["--records-server", admin, "--http", "0", "--quiet-after", "0"], "--quiet-after"],
]) {
  const refused = spawnSync(st.loader, ["serve", ...args], {env: noServer, encoding: "utf8", timeout: 10000});
  assert.equal(refused.status, 2, args.join(" ") + ": " + refused.stderr);
  assert.ok(refused.stderr.includes(said), refused.stderr);
}

const token = "line-token-" + "x".repeat(40);
const tokenFile = path.join(dir, "http-token");
fs.writeFileSync(tokenFile, token + "\n", {mode: 0o600});
const port = await st.freePort();
const base = "http://127.0.0.1:" + port;
const serve = st.track(spawn(st.loader, ["serve", "--records-server", db.server("line", "viewer", password),
                                         "--http", "127.0.0.1:" + port, "--http-token", tokenFile],
                             {env, stdio: ["ignore", "ignore", "pipe"]}));
let log = "";
serve.stderr.on("data", (d) => { log += d; });
await st.waitFor(() => log.includes("the line's page: http://") || serve.exitCode !== null, 15000, "serve to listen");
assert.equal(serve.exitCode, null, log);
assert.ok(log.includes("records server host=" + db.dir + " dbname=line user=viewer password=***"), log);

const bearer = {headers: {Authorization: "Bearer " + token}};
async function api(p) {
  const reply = await fetch(base + p, bearer);
  assert.equal(reply.status, 200, p);
  return reply;
}
// One raw request; the status line that came back, or "" when none did
// (the server closes the connection after it).
function raw(request) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    let got = "";
    socket.on("data", (d) => { got += d; });
    socket.on("error", () => resolve(got.split("\r\n")[0]));
    socket.on("close", () => resolve(got.split("\r\n")[0]));
    socket.setTimeout(5000, () => socket.destroy());
    socket.write(request);
  });
}

// The rules of every page of the program.
assert.equal((await fetch(base + "/api/line")).status, 401);
assert.equal((await fetch(base + "/api/line", {headers: {Authorization: "Bearer wrong" + token}})).status, 401);
const host = "GET /api/line HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nHost: ";
assert.match(await raw(host + "127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n"), / 200 /);
assert.doesNotMatch(await raw(host + "line.evil.example\r\nConnection: close\r\n\r\n"), / 200 /);
assert.doesNotMatch(await raw(host + "127.0.0.1:" + port + "\r\nX-Big: " + "y".repeat(1 << 20) + "\r\n\r\n"), / 200 /);
assert.equal((await fetch(base + "/api/line/units?from=yesterday", bearer)).status, 400);
assert.equal((await fetch(base + "/api/line/units?limit=100000", bearer)).status, 400);

const status = await (await api("/api/line")).json();
assert.ok(status.connected, JSON.stringify(status));
const report = status.report;
const count = (where) => Number(db.sql("line", "SELECT count(*) FROM updates WHERE " + where));

const browser = await st.browser(dir);
const {page, dialogs, errors} = await st.watchedPage(browser);
await page.setViewport({width: 1920, height: 1080});
await page.goto(base + "/?token=" + token);
await page.waitForSelector("#tiles .tile", {timeout: 10000});

// The tiles against SQL over today's rows.
const today = "started >= date_trunc('day', '" + report.now + "'::timestamptz AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'";
const tiles = await page.$$eval("#tiles .tile", (ts) => ts.map((t) => ({
  station: t.dataset.station, name: t.querySelector(".port").textContent, units: Number(t.querySelector(".units").textContent),
  yield: t.querySelector(".yield").textContent})));
assert.equal(tiles.length, 4);
for (const t of tiles) {
  const of = "host = '" + t.station + "' AND " + today;
  assert.equal(t.name, t.station);
  assert.equal(t.units, count(of), t.station);
  const units = count(of);
  assert.equal(t.yield, units === 0 ? "-" : (100 * count(of + " AND outcome = 'updated'") / units).toFixed(1) + " %", t.station);
}
assert.ok(tiles.some((t) => t.name === xss), "the station named like markup shows as text");

// Each bar's parts add up to the units of its hour or day.
async function bars(id) {
  return page.$$eval("#" + id + " rect", (rs) => {
    const sums = {};
    for (const r of rs) sums[r.dataset.bin] = (sums[r.dataset.bin] || 0) + Number(r.dataset.value);
    return sums;
  });
}
const now = "'" + report.now + "'::timestamptz";
for (const [id, unit, bins] of [["hours", "hour", 24], ["days", "day", 30]]) {
  const shown = await bars(id);
  const first = "date_trunc('" + unit + "', " + now + " AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' - interval '" + (bins - 1) + " " + unit + "s'";
  for (let i = 0; i < bins; ++i) {
    const from = "(" + first + " + interval '" + i + " " + unit + "s')";
    const expected = count("started >= " + from + " AND started < " + from + " + interval '1 " + unit + "'");
    assert.equal(shown[i] || 0, expected, id + " bin " + i);
  }
}
const pareto = await page.$$eval("#pareto rect", (rs) => rs.map((r) => Number(r.dataset.value)));
const since = "started >= date_trunc('day', " + now + " AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' - interval '29 days'";
assert.deepEqual(pareto, [count("outcome = 'transfer_failed_checksum' AND " + since), count("outcome = 'no_controller' AND " + since)]);
const files = await page.$$eval("#files tbody tr", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
assert.equal(files.length, 2);
assert.equal(files[1][1], "/fw/" + xss + ".vkr");
assert.equal(files[0][2], "3F7A09C2D15B8E46");
assert.equal(files[1][2], "unsigned");
assert.equal(Number(files[1][3]), count("file_sha256 = repeat('b', 64) AND " + since));

for (const [name, width, height] of [["1920x1080", 1920, 1080], ["1280x720", 1280, 720], ["390px", 390, 844]]) {
  await page.setViewport({width, height});
  await page.screenshot({path: path.join(artefacts, "line-page-" + name + ".png"), fullPage: name !== "1920x1080"});
}
await page.setViewport({width: 1920, height: 1080});

// A search, page by page, and its CSV as records --server gives it.
await page.type("#search [name=station]", "line2-bench1");
await page.type("#search [name=outcome]", "updated");
await page.click("#search button[type=submit]");
const matching = count("host = 'line2-bench1' AND outcome = 'updated'");
await page.waitForFunction((n) => document.querySelector("#total")?.textContent === String(n), {timeout: 5000}, matching);
assert.equal(await page.$$eval("#units tbody tr", (rs) => rs.length), Math.min(200, matching));
await page.click("#more");
await page.waitForFunction((n) => document.querySelectorAll("#units tbody tr").length === n, {timeout: 5000}, Math.min(400, matching));
const href = await page.$eval("#csv", (a) => a.getAttribute("href"));
const csv = await (await api(href)).text();
const listed = spawnSync(st.loader, ["records", "--server", admin, "--station", "line2-bench1", "--csv"], {env, encoding: "utf8"});
assert.equal(listed.status, 0, listed.stderr);
const lines = (text) => text.trim().split("\r\n");
const want = lines(listed.stdout);
const got = lines(csv);
assert.equal(got[0], want[0]);
assert.deepEqual(got.slice(1).sort(), want.slice(1).filter((l) => l.includes(",updated,")).sort());
const xssCsv = await (await api("/api/line/units.csv?station=" + encodeURIComponent(xss))).text();
assert.equal(lines(xssCsv).length - 1, count("host = '" + xss + "'"));


// A unit a running station sends: on the page within 5 s of reaching the server.
const image = st.shortImage(env, path.join(dir, "code2.vkr"));
const sim = await st.startSim(env, 1, ["--code", "2"]);
const station = st.track(spawn(st.loader, ["station", image, "--port", "COM1", "--records", path.join(dir, "records.db"),
                                           "--records-server", admin, "--station", "live-station"],
                               {env, stdio: ["ignore", "ignore", "inherit"]}));
await st.waitFor(() => count("host = 'live-station'") === 1, 60000, "the station's unit on the server");
const arrived = Date.now();
await page.waitForFunction(() => document.querySelector("#tiles [data-station='live-station'] .units")?.textContent === "1",
                           {timeout: 5000});
console.log("a forwarded unit on the page " + (Date.now() - arrived) + " ms after it reached the server");
await st.exited(station);

// The database away and back while the page is open: first it is gone,
// then it holds a newer velkor-loader's schema, then this one's again.
const version = db.sql("line", "SELECT max(version) FROM schema_version");
db.sql("line", "UPDATE schema_version SET version = 99");
db.stop();
await page.waitForFunction(() => !document.querySelector("#away").hidden &&
                           document.querySelector("#away").textContent.includes("records server host="), {timeout: 15000});
const away = await page.$eval("#away", (e) => e.textContent);
assert.ok(away.includes("password=***"), away);
assert.ok(!away.includes(password), away);
await page.evaluate(() => window.scrollTo(0, 0));
await page.screenshot({path: path.join(artefacts, "line-page-away.png")});
db.start();
await page.waitForFunction(() => document.querySelector("#away").textContent.includes("schema version 99, written by a newer velkor-loader"),
                           {timeout: 15000});
db.sql("line", "UPDATE schema_version SET version = " + version);
await page.waitForFunction(() => document.querySelector("#away").hidden, {timeout: 15000});
assert.equal(await page.$eval("#tiles [data-station='live-station'] .units", (e) => e.textContent), "1");
assert.ok(!(await page.content()).includes(password));

assert.deepEqual(dialogs, []);
assert.deepEqual(errors, []);
assert.equal(await page.$$eval("#tiles img, #files img, #units img", (e) => e.length), 0);
await browser.close();
serve.kill("SIGTERM");
assert.equal(await st.exited(serve), 0);
await st.stop(sim);
db.stop();
fs.rmSync(dir, {recursive: true, force: true});
assert.ok(!log.includes(password), log);
assert.match(log, /records server host=.* user=viewer password=\*\*\*: .* \(trying again\)/);
console.log("line page: ok");
