// What the page and Prometheus tests share: a private configuration folder
// whose comN links are the only COM ports, velkor-sim controllers on them,
// a station with its page, and a headless chromium. Every process started
// here is stopped when the test ends, however it ends.
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const loader = process.env.VELKOR_LOADER;
export const sim = process.env.VELKOR_SIM;
if (!loader || !sim) throw new Error("VELKOR_LOADER and VELKOR_SIM must name the programs");

const children = new Set();
function reap() {
  for (const child of children) {
    try { child.kill("SIGKILL"); } catch { /* gone */ }
  }
}
process.on("exit", reap);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(1));

// Fails the test with `message` once `ms` have passed.
export function deadline(ms, message) {
  const timer = setTimeout(() => {
    console.error("time-out: " + message);
    process.exit(1);
  }, ms);
  timer.unref();
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), name + "-"));
}

// The isolated environment of one test: COM ports are its own links.
export function environment(dir) {
  const config = path.join(dir, "config");
  fs.mkdirSync(path.join(config, "locks"), {recursive: true});
  const env = {...process.env};
  env.XDG_CONFIG_HOME = config;
  env.XDG_DATA_HOME = path.join(dir, "data");
  env.VELKOR_PORT_MAP = "links";
  env.VELKOR_LOCK_DIR = path.join(config, "locks");
  delete env.VELKOR_HTTP;
  delete env.VELKOR_RECORDS_SERVER;
  return env;
}

export function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.on("exit", (code) => resolve(code)));
}

// Waits until `check()` is truthy, every 20 ms, for at most `ms`.
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("waited " + ms + " ms for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Code 2's sample with all but its first eight blocks erased: a unit takes
// about two seconds on the wire.
export function shortImage(env, file) {
  const made = spawnSync(sim, ["make-image", "--code", "2", "--out", file], {env});
  if (made.status !== 0) throw new Error("make-image: " + made.stderr);
  const bytes = fs.readFileSync(file);
  bytes.fill(0xff, 0x200 + 0x80, 0x4000);
  fs.writeFileSync(file, bytes);
  return file;
}

// A controller linked as COM `link`; resolves once it listens.
export async function startSim(env, link, args = []) {
  const child = track(spawn(sim, [...args, "--link", String(link), "--quiet"], {env, stdio: ["ignore", "pipe", "inherit"]}));
  const lines = readline.createInterface({input: child.stdout});
  await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", () => reject(new Error("velkor-sim ended before it listened")));
  });
  return child;
}

export async function stop(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  await exited(child);
}

// velkor-loader station with --json: `objects` gathers its JSON Lines, each
// with `at`, the time it came (performance.timeOrigin + now, in ms).
export async function startStation(env, args) {
  const child = track(spawn(loader, ["--json", "station", ...args], {env, stdio: ["ignore", "pipe", "pipe"]}));
  const station = {child, objects: [], err: "", url: null};
  child.stderr.on("data", (d) => { station.err += d; });
  readline.createInterface({input: child.stdout}).on("line", (line) => {
    const object = JSON.parse(line);
    object.at = performance.timeOrigin + performance.now();
    if (station.objects.length === 0) station.url = object.http_url;
    station.objects.push(object);
  });
  await waitFor(() => station.url || child.exitCode !== null, 15000, "the station's first object");
  if (!station.url) throw new Error("the station gave no http_url: " + station.err);
  return station;
}

// A port nobody listens on just now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const port = server.address().port;
      server.close(() => resolve(port));
    });
  });
}

// The rows of the records file, as `velkor-loader records` reads them.
export function records(env, db) {
  const run = spawnSync(loader, ["records", "--records", db, "--json"], {env, encoding: "utf8"});
  if (run.status !== 0) throw new Error("records: " + run.stderr);
  return run.stdout.trim().split("\n").map((l) => JSON.parse(l)).filter((o) => o.type === "record");
}

// Debian's chromium, headless, in a fresh profile; --no-sandbox only as root.
export async function browser(dir) {
  const {default: puppeteer} = await import("puppeteer-core");
  // headless: true is --headless=new; userDataDir is --user-data-dir.
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-dev-shm-usage",
                "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const instance = await puppeteer.launch({
    executablePath: process.env.VELKOR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(dir, "chromium-")),
    args,
    protocolTimeout: 30000,
  });
  track(instance.process());
  return instance;
}

// A new page of `browser` that keeps what it showed in dialogs (each
// dismissed) and the errors its scripts raised.
export async function watchedPage(browser) {
  const page = await browser.newPage();
  const seen = {page, dialogs: [], errors: []};
  page.on("dialog", async (d) => { seen.dialogs.push(d.message()); await d.dismiss(); });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  return seen;
}
