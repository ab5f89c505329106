// The station's /metrics as the plant's monitoring reads it: Debian's
// Prometheus, started here on 127.0.0.1 with a 1 s scrape and the bearer
// token, scrapes a station of three simulated controllers (one fails a
// block, one sits on a port link whose name holds a quote and a
// backslash); its query API gives the units' counters, and promtool finds
// the text clean.
import assert from "node:assert/strict";
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import * as st from "./station.mjs";

st.deadline(80000, "the Prometheus test");
const dir = st.tempDir("velkor-prometheus");
const env = st.environment(dir);
const image = st.shortImage(env, path.join(dir, "code2.vkr"));
const db = path.join(dir, "records.db");
const token = path.join(dir, "token");
fs.writeFileSync(token, "prometheus-test-" + "0123456789abcdef".repeat(3) + "\n", {mode: 0o600});
const secret = fs.readFileSync(token, "utf8").trim();

const sims = [await st.startSim(env, 1, ["--code", "2"]), await st.startSim(env, 2, ["--code", "2"]),
              await st.startSim(env, 3, ["--code", "2", "--fault", "badsum:block=3"])];
// COM2 again, under a device path a label has to escape.
const odd = path.join(dir, 'odd"port\\name');
fs.symlinkSync(fs.readlinkSync(path.join(env.XDG_CONFIG_HOME, "velkor-loader", "ports", "com2")), odd);
const station = await st.startStation(env, [image, "--port", "COM1", "--port", odd, "--port", "COM3", "--loop",
                                            "--records", db, "--http", "127.0.0.1:0", "--http-token", token]);
const target = new URL(station.url).host;

// Without the token nothing; with it, metrics promtool calls clean.
assert.equal((await fetch(station.url + "metrics")).status, 401);
const done = () => station.objects.filter((o) => o.type === "result" && o.station_port).length === 3;
await st.waitFor(done, 40000, "three units to end");
const metrics = await fetch(station.url + "metrics", {headers: {Authorization: "Bearer " + secret}});
assert.equal(metrics.status, 200);
assert.match(metrics.headers.get("content-type"), /^text\/plain; version=0\.0\.4/);
const text = await metrics.text();
const check = spawnSync("promtool", ["check", "metrics"], {input: text, encoding: "utf8"});
assert.equal(check.status, 0, "promtool: " + check.stdout + check.stderr + "\n" + text);
assert.ok(text.includes('station_port="' + odd.replaceAll("\\", "\\\\").replaceAll('"', '\\"') + '"'), text);

const promPort = await st.freePort();
fs.writeFileSync(path.join(dir, "prometheus.yml"), [
  "global:", "  scrape_interval: 1s", "scrape_configs:", "  - job_name: velkor_station",
  "    authorization:", "      type: Bearer", "      credentials_file: " + JSON.stringify(token),
  "    static_configs:", "      - targets: [" + JSON.stringify(target) + "]", ""].join("\n"));
const prometheus = st.track(spawn("prometheus", [
  "--config.file=" + path.join(dir, "prometheus.yml"), "--storage.tsdb.path=" + path.join(dir, "tsdb"),
  "--web.listen-address=127.0.0.1:" + promPort], {stdio: ["ignore", "ignore", "pipe"]}));
let promLog = "";
prometheus.stderr.on("data", (d) => { promLog += d; });

const query = async (q) => {
  try {
    const r = await fetch("http://127.0.0.1:" + promPort + "/api/v1/query?query=" + encodeURIComponent(q));
    return r.ok ? (await r.json()).data.result : null;
  } catch {
    return null;  // not listening yet
  }
};
const series = await st.waitFor(async () => {
  const r = await query("velkor_station_units_total");
  return r && r.length === 3 ? r : null;
}, 30000, "Prometheus to scrape the units' counters\n" + promLog);
const byPort = Object.fromEntries(series.map((s) => [s.metric.station_port + " " + s.metric.outcome, s.value[1]]));
assert.deepEqual(byPort, {
  "COM1 updated": "1", [odd + " updated"]: "1", "COM3 transfer_failed_checksum": "1"});
const up = await query('up{job="velkor_station"}');
assert.equal(up[0].value[1], "1");
const build = await query("velkor_build_info");
assert.equal(build.length, 1);

await st.stop(prometheus);
for (const s of sims) await st.stop(s);
station.child.kill("SIGINT");
assert.equal(await st.exited(station.child), 130, station.err);
fs.rmSync(dir, {recursive: true, force: true});
console.log("Prometheus test passed");
