// The real service for the browser suite, on loopback: a database of its own in the test
// cluster, the platform stand-in, `brevant-vops serve` with the supervisor-backed runtime, and a
// local TLS front (platform/tls_front.mjs, self-signed) so the browser sends the HTTPS origins
// that cookie-authenticated changes need.
import { spawn, execFileSync } from "node:child_process";
import http from "node:http";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { randomUUID } from "node:crypto";
import { startFront } from "../../platform/tls_front.mjs";

const source = process.env.BREVANT_SOURCE_DIR;
const binary = process.env.BREVANT_BINARY_DIR;

export const org = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
export const orgSlug = "acme";
export const session = "browser-session-" + randomUUID();
const callbackToken = "browser-callback-" + randomUUID();

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// Resolves with the first output line matching `pattern`, or rejects when the process ends first.
function waitFor(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const onData = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        child[stream].off("data", onData);
        resolve(match);
      }
    };
    child[stream].setEncoding("utf8");
    child[stream].on("data", onData);
    child.once("exit", (code) => reject(new Error(`${what} ended (${code}) before it was ready:\n${seen}`)));
  });
}

function psql(url, sql) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", sql], { stdio: "pipe" });
}

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = "/" + name;
  return u.toString();
}

// A member's JSON call straight to the service on its control host, for fixtures a person would
// make some other way (another client, a colleague). Resolves with [status, parsed body].
export function api(stack, method, route, body) {
  const text = body === undefined ? "" : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: "127.0.0.1", port: stack.port, method, path: route,
      headers: { host: "localhost", "x-session-token": session, "x-brevant-client": "browser-suite",
                 "content-type": "application/json", "content-length": Buffer.byteLength(text) },
    }, (reply) => {
      let data = "";
      reply.setEncoding("utf8");
      reply.on("data", (chunk) => { data += chunk; });
      reply.on("end", () => {
        try {
          resolve([reply.statusCode, data ? JSON.parse(data) : null]);
        } catch (error) {
          reject(new Error(`${method} ${route}: ${reply.statusCode} ${data}`));
        }
      });
    });
    request.on("error", reject);
    request.end(text);
  });
}

export async function start() {
  for (const need of [source, binary, process.env.BREVANT_TEST_DATABASE_URL]) {
    if (!need) throw new Error("run through `make test` (BREVANT_SOURCE_DIR, BREVANT_BINARY_DIR, BREVANT_TEST_DATABASE_URL)");
  }
  const dir = mkdtempSync(path.join(tmpdir(), "brevant-browser-"));
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((done) => { child.once("exit", done); setTimeout(done, 10000); });
      }
    }
    const recorded = path.join(dir, "runtime", org, "supervisor.json");
    if (existsSync(recorded)) {
      try {
        process.kill(JSON.parse(readFileSync(recorded, "utf8")).pid, "SIGTERM");
      } catch { /* already gone */ }
    }
    if (front) front.close();
    try { psql(process.env.BREVANT_TEST_DATABASE_URL, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`); } catch { /* */ }
    rmSync(dir, { recursive: true, force: true });
  };
  let front = null;
  const dbName = "b_" + randomUUID().replaceAll("-", "");
  try {
    psql(process.env.BREVANT_TEST_DATABASE_URL, `CREATE DATABASE ${dbName}`);
    execFileSync("openssl", ["genrsa", "-out", path.join(dir, "identity.pem"), "2048"], { stdio: "pipe" });
    const config = JSON.parse(readFileSync(path.join(source, "platform/standin.example.json"), "utf8"));
    config.callback_token = callbackToken;
    config.app_domain = "vops.localhost";
    config.orgs[0].members[0].sessions = [session];
    writeFileSync(path.join(dir, "standin.json"), JSON.stringify(config));
    const standin = spawn("python3", [path.join(source, "platform/auth_standin.py"), "--port", "0",
                                      "--state", path.join(dir, "platform"), "--config",
                                      path.join(dir, "standin.json")], { stdio: ["ignore", "pipe", "pipe"] });
    children.push(standin);
    standin.stderr.resume();
    const standinPort = Number((await waitFor(standin, "stdout", /^listening (\d+)/m, "the stand-in"))[1]);

    const frontPort = await freePort();
    const port = await freePort();
    const databaseUrl = withDatabase(process.env.BREVANT_TEST_DATABASE_URL, dbName);
    const pgPort = new URL(databaseUrl).port || "5432";
    const env = {
      PATH: process.env.PATH,
      HOME: process.env.HOME || dir,
      DATABASE_URL: databaseUrl,
      VOPS_IDENTITY_PRIV_KEY_PATH: path.join(dir, "identity.pem"),
      AUTH_VALIDATE_URL: `http://127.0.0.1:${standinPort}`,
      AUTH_CALLBACK_TOKEN: callbackToken,
      COOKIE_SECRET: "c".repeat(96),
      VOPS_RECOVERY_DAYS: "30",
      VOPS_CONTROL_HOST: "localhost",
      VOPS_APP_DOMAIN: "vops.localhost",
      VOPS_AUTH_DOMAIN: "org.localhost",
      PORT: String(port),
      VOPS_SECRET_KEY: "7".repeat(64),
      VOPS_INBOX_TOKEN_HEX: "9".repeat(64),
      VOPS_ENDPOINT_KEY: "8".repeat(64),
      VOPS_PUBLIC_URL: "https://localhost",
      VOPS_RUNTIME: "process",
      VOPS_SUPERVISOR_KEY: "5".repeat(64),
      VOPS_RUNTIME_ASSETS: path.join(source, "platform/runtime"),
      VOPS_RUNTIME_BINARIES: path.join(source, "platform/runtime/node_modules/@deno/linux-x64-glibc/deno"),
      VOPS_RUNTIME_IMAGE: path.join(binary, "platform/supervisor/vops-supervisor"),
      VOPS_RUNTIME_STORAGE: path.join(dir, "runtime"),
      VOPS_IMPORT_HOST: `localhost:${port}`,
      VOPS_RUNTIME_SERVICE_URL: `http://localhost:${port}`,
      VOPS_LIMIT_LOG_LINES_PER_RUN: "1000",
      VOPS_LOG_RING_LINES: "10000",
      VOPS_SUPERVISOR_EXIT_WITH_PID: String(process.pid),
      VOPS_RUNTIME_PRIVATE_PORTS: pgPort,
    };
    const service = spawn(path.join(binary, "brevant-vops"), ["serve"], { env, stdio: ["ignore", "ignore", "pipe"] });
    children.push(service);
    let serviceLog = "";
    service.stderr.on("data", (chunk) => { serviceLog += chunk; });
    await waitFor(service, "stderr", /brevant-vops listening/, "the service");

    front = await startFront({ port: frontPort, servicePort: port, platformPort: standinPort, dir });
    return { frontPort, port, dir, stop, log: () => serviceLog };
  } catch (error) {
    await stop();
    throw error;
  }
}
