// Shared pieces of the standard module's tests: the module itself with its types stripped, RSA
// keys and statements in the service's wire form, a scriptable key-set fetch and a loopback HTTP
// server that records what it is sent.
import { createHash, generateKeyPairSync, randomUUID, sign } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.BREVANT_SOURCE_DIR ?? join(here, "../..");
export const modulePath = join(sourceDir, "src/web/control/std/v1/mod.ts");

// A module text with its types stripped. Loading the compiler costs seconds of CPU in every test
// process, so the output is kept per source text and compiler version.
async function stripTypes(source) {
  const compiler = createRequire(import.meta.url)("typescript/package.json").version;
  const digest = createHash("sha256").update(`${compiler}\0${source}`).digest("hex");
  const cached = join(here, "node_modules/.cache/stdmod", `${digest}.js`);
  try {
    return readFileSync(cached, "utf8");
  } catch {
    const { default: ts } = await import("typescript");
    const output = ts.transpileModule(source, {
      compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
      fileName: "mod.ts",
    }).outputText;
    mkdirSync(dirname(cached), { recursive: true });
    const partial = `${cached}.${process.pid}`;
    writeFileSync(partial, output);
    renameSync(partial, cached);
    return output;
  }
}

export const javascript = await stripTypes(readFileSync(modulePath, "utf8"));

let instances = 0;

function evaluate(code) {
  const text = `${code}\n// instance ${++instances}\n`;
  return import(`data:text/javascript;base64,${Buffer.from(text).toString("base64")}`);
}

// A fresh evaluation of the module (its own `identity` and clients), as a vop process gets one.
export function loadModule() {
  return evaluate(javascript);
}

// The same for a module text as some server delivered it.
export async function loadModuleText(source) {
  return evaluate(await stripTypes(source));
}

export const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// The key id the service gives a key: SHA-256 of its PKCS#1 RSAPublicKey DER, lowercase hex.
export function kidOf(publicKey) {
  return createHash("sha256").update(publicKey.export({ type: "pkcs1", format: "der" })).digest("hex");
}

export function makeKey(bits = 2048) {
  const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: bits });
  const { n, e } = publicKey.export({ format: "jwk" });
  const kid = kidOf(publicKey);
  return { publicKey, privateKey, kid, jwk: { alg: "RS256", e, kid, kty: "RSA", n, use: "sig" } };
}

// Signs the given encoded header and claims parts as they stand, so that tests can hand the
// verifier a correctly signed statement whose parts are spelled in a way it must refuse.
export function signParts(key, head, body) {
  return `${head}.${body}.${b64url(sign("sha256", Buffer.from(`${head}.${body}`), key.privateKey))}`;
}

export function headerOf(key) {
  return { typ: "JWT", alg: "RS256", kid: key.kid };
}

export function statement(key, claims, header = headerOf(key)) {
  const encode = (part) => b64url(typeof part === "string" ? part : JSON.stringify(part));
  return signParts(key, encode(header), encode(claims));
}

export const ORG = "6f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
export const VOP = "0b6a3c8e-2d4f-4a1b-9c7e-5f3d2a1b0c9e";
export const MEMBER = "c1d2e3f4-a5b6-4c7d-8e9f-a0b1c2d3e4f5";
export const COLLEAGUE = "f1e2d3c4-b5a6-4978-8695-a4b3c2d1e0f9";
export const HOST = "shop.acme.vops.example";
export const NOW = 1_800_000_000; // seconds

// Claims as the service writes them: declared order, except anonymous in ascending key order.
export function claimsFor(kind, { now = NOW, aud = HOST, name = "deploy-bot" } = {}) {
  const common = (sub) => ({
    iss: "brevant-vops",
    aud,
    sub,
    org_id: ORG,
    vop_id: VOP,
    iat: now,
    nbf: now,
    exp: now + 60,
    jti: randomUUID(),
  });
  switch (kind) {
    case "member":
      return { ...common(MEMBER), caller_kind: "member", email: "ada@acme.example", role: "admin" };
    case "machine":
      return { ...common(`machine:${name}`), caller_kind: "machine" };
    case "colleague":
      return { ...common(COLLEAGUE), caller_kind: "colleague" };
    case "anonymous": {
      const { org_id, ...rest } = { ...common("anonymous"), caller_kind: "anonymous" };
      return Object.fromEntries(Object.entries(rest).sort(([a], [b]) => (a < b ? -1 : 1)));
    }
  }
  throw new Error(`no caller kind ${kind}`);
}

export function requestWith(token, url = `https://${HOST}/orders`) {
  return new Request(url, token === undefined ? {} : { headers: { "x-brevant-user": token } });
}

export function jwks(...keys) {
  return { keys: keys.map((key) => key.jwk ?? key) };
}

// A key-set endpoint as a fetch function. `document` is what it serves; `reply` replaces the
// whole answer; `hold()` makes every fetch wait until the returned release is called.
export function keySetFetch(document) {
  const endpoint = {
    document,
    reply: undefined,
    calls: [],
    gate: undefined,
    hold() {
      let release;
      this.gate = new Promise((resolve) => (release = resolve));
      return () => {
        this.gate = undefined;
        release();
      };
    },
  };
  endpoint.fetch = async (url, init) => {
    endpoint.calls.push({ url, init });
    if (endpoint.gate) await endpoint.gate;
    if (endpoint.reply) return endpoint.reply(url, init);
    const body = typeof endpoint.document === "string" ? endpoint.document : JSON.stringify(endpoint.document);
    return new Response(body, { status: 200, headers: { "content-type": "application/json" } });
  };
  return endpoint;
}

export function clock(seconds = NOW) {
  const c = { ms: seconds * 1000 + 250 };
  c.now = () => c.ms;
  c.seconds = () => Math.floor(c.ms / 1000);
  return c;
}

// Asserts that a promise rejects with a VopError of this code (and message, when given).
export async function rejectsWith(assert, promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.equal(error?.name, "VopError", `expected a VopError, got ${error?.stack ?? error}`);
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  });
}

// A loopback HTTP server whose answers a test scripts; it records every request with its body.
export async function startServer(handler) {
  const server = { requests: [], handler };
  const listener = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const seen = {
        method: request.method,
        url: request.url,
        headers: request.headers,
        body: Buffer.concat(chunks),
      };
      server.requests.push(seen);
      server.handler(seen, response);
    });
  });
  await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
  server.origin = `http://127.0.0.1:${listener.address().port}`;
  server.close = () =>
    new Promise((resolve) => {
      listener.closeAllConnections();
      listener.close(resolve);
    });
  return server;
}

export function json(response, status, value, headers = {}) {
  response.writeHead(status, { "content-type": "application/json", ...headers });
  response.end(JSON.stringify(value));
}
