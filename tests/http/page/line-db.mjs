// A PostgreSQL 15 server of the line test's own: a new cluster in a
// private folder, reached on a Unix socket there only, run as nobody when
// the test runs as root. Its superuser "postgres" gets in without a
// password; every other role with its password. Stopped (immediately)
// however the test ends.
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const bin = "/usr/lib/postgresql/15/bin";
const asRoot = process.getuid && process.getuid() === 0;
const running = new Set();

function run(argv, what) {
  const full = asRoot ? ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", ...argv] : argv;
  const done = spawnSync(full[0], full.slice(1), {encoding: "utf8", env: {LC_ALL: "C", PATH: "/usr/bin:/bin"}, timeout: 90000});
  if (done.status !== 0) throw new Error(what + " failed: " + done.stdout + done.stderr);
  return done.stdout;
}

process.on("exit", () => {
  for (const data of running) {
    try { run([path.join(bin, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "-t", "20", "stop"], "pg_ctl stop"); } catch { /* gone */ }
  }
});

export class LineDb {
  constructor(dir) {
    this.dir = fs.mkdtempSync(path.join(dir, "pg-"));
    if (asRoot) fs.chownSync(this.dir, 65534, 65534);
    this.data = path.join(this.dir, "data");
    run([path.join(bin, "initdb"), "-D", this.data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "-N", "--no-instructions"], "initdb");
    fs.writeFileSync(path.join(this.data, "pg_hba.conf"), "local all postgres trust\nlocal all all scram-sha-256\n");
    fs.appendFileSync(path.join(this.data, "postgresql.conf"),
      "listen_addresses = ''\nunix_socket_directories = '" + this.dir + "'\nfsync = off\nshared_buffers = 16MB\n");
    this.start();
  }
  start() {
    run([path.join(bin, "pg_ctl"), "-D", this.data, "-l", path.join(this.dir, "server.log"), "-w", "-t", "60", "start"], "pg_ctl start");
    running.add(this.data);
  }
  stop() {
    run([path.join(bin, "pg_ctl"), "-D", this.data, "-m", "fast", "-w", "-t", "60", "stop"], "pg_ctl stop");
    running.delete(this.data);
  }
  // A connection string for `database` as `user` (the superuser: no password).
  server(database, user = "postgres", password = null) {
    return "host=" + this.dir + " dbname=" + database + " user=" + user + (password ? " password=" + password : "");
  }
  // The first row's first value of `sql`, run by the superuser.
  sql(database, sql) {
    return run(["/usr/bin/psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", this.dir, "-U", "postgres", "-d", database, "-c", sql], "psql").trim().split("\n")[0];
  }
}
