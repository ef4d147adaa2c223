// The bootstrap of one vop process, imported first by the entry module the supervisor generates
// for each staged version (so the console is captured before any vop module runs).
//
// Input from the supervisor: one JSON object on standard input, read whole before any vop module
// runs (modules without top-level await run one after the other, this one first): the process
// key the supervisor sends with every call (`key`), the run id that owns output printed outside
// any visit or run (`run`), the import host, the service's loopback URL and the unix socket to
// listen on. The key is on no command line and in no environment, and once read, standard input
// holds nothing more for vop code.
// Output to the supervisor: one JSON object per line on standard output, either
// {"t":"listening"} once, or {"t":"log","run":…,"s":"stdout"|"stderr","m":…}.
import { AsyncLocalStorage } from "node:async_hooks";

function readInput(): Record<string, string> {
  const chunks: Uint8Array[] = [];
  const buffer = new Uint8Array(4096);
  for (;;) {
    const n = Deno.stdin.readSync(buffer);
    if (n === null || n === 0) break;
    chunks.push(buffer.slice(0, n));
  }
  const bytes = new Uint8Array(chunks.reduce((size, c) => size + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  try {
    const input = JSON.parse(new TextDecoder().decode(bytes));
    return input && typeof input === "object" ? input : {};
  } catch {
    return {};
  }
}

const input = readInput();
const text = (name: string): string => (typeof input[name] === "string" ? input[name] : "");
const key = text("key");
const processRun = text("run");
const importHost = text("import_host");
const serviceUrl = text("service_url");
const socket = text("socket");
const runs = new AsyncLocalStorage<string>();
const stdout = Deno.stdout;
const encoder = new TextEncoder();

function emit(record: unknown): void {
  const bytes = encoder.encode(JSON.stringify(record) + "\n");
  let written = 0;
  while (written < bytes.length) written += stdout.writeSync(bytes.subarray(written));
}

function format(args: unknown[]): string {
  return args.map((a) => (typeof a === "string" ? a : Deno.inspect(a))).join(" ");
}

const streams: Array<[keyof Console, string]> = [
  ["log", "stdout"], ["info", "stdout"], ["debug", "stdout"],
  ["error", "stderr"], ["warn", "stderr"], ["trace", "stderr"],
];
for (const [name, stream] of streams) {
  // deno-lint-ignore no-explicit-any
  (console as any)[name] = (...args: unknown[]) =>
    emit({ t: "log", run: runs.getStore() ?? processRun, s: stream, m: format(args) });
}

// Vop code reads its settings through a global `env`: exactly the deploy's map.
Object.defineProperty(globalThis, "env", {
  value: Object.freeze({ get: (name: string): string | undefined => Deno.env.get(name) }),
  enumerable: false,
});

// Calls to the service's public origins (the import host, the vop store) go to the service over
// loopback HTTP instead, as the imports do through the import map.
const rewrites: Array<[string, string]> = [];
function addRewrite(from: string | undefined) {
  if (!from || !serviceUrl) return;
  try {
    const origin = new URL(from).origin;
    if (origin !== "null" && !rewrites.some(([f]) => f === origin)) rewrites.push([origin, serviceUrl]);
  } catch {
    // Not a URL: nothing to rewrite.
  }
}
if (importHost) addRewrite(`https://${importHost}/`);
addRewrite(Deno.env.get("VOP_STORE_URL"));
const realFetch = globalThis.fetch;
globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
  const url = input instanceof Request ? input.url : String(input);
  for (const [from, to] of rewrites) {
    if (url === from || url.startsWith(from + "/")) {
      const request = new Request(input, init);
      const bodyless = request.method === "GET" || request.method === "HEAD";
      return realFetch(to + url.slice(from.length), {
        method: request.method,
        headers: request.headers,
        body: bodyless ? undefined : await request.arrayBuffer(),
        redirect: request.redirect,
        signal: request.signal,
      });
    }
  }
  return realFetch(input, init);
};

type Handler = (request: Request) => unknown;

// deno-lint-ignore no-explicit-any
function handlerOf(module: any): Handler | null {
  const d = module?.default;
  if (typeof d === "function") return d;
  if (d && typeof d.fetch === "function") return (request: Request) => d.fetch(request);
  return null;
}

function causeOf(error: unknown): Record<string, unknown> {
  if (error instanceof Error && error.message) return { cause: error.message };
  if (typeof error === "string" && error) return { cause: error };
  return { cause_missing: true };
}

function base64url(text: string): string {
  const bytes = encoder.encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

function reportThrown(run: string, error: unknown) {
  const text = error instanceof Error ? (error.stack ?? String(error)) : Deno.inspect(error);
  emit({ t: "log", run, s: "stderr", m: `Uncaught ${text}` });
}

function json(value: unknown): Response {
  return new Response(JSON.stringify(value), { headers: { "content-type": "application/json" } });
}

async function invoke(request: Request, run: string, modules: Record<string, unknown>) {
  const file = request.headers.get("x-vops-sv-file") ?? "";
  const handler = handlerOf(modules[file]);
  if (!handler) return json({ ok: false, code: "ENTRY_MISSING" });
  const body = await request.text();
  const runRequest = new Request(`https://run.invalid/${encodeURI(file)}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  try {
    const result = await runs.run(run, () => handler(runRequest));
    if (result instanceof Response) await result.body?.cancel();
    return json({ ok: true });
  } catch (error) {
    reportThrown(run, error);
    return json({ ok: false, ...causeOf(error) });
  }
}

async function visit(request: Request, run: string, handler: Handler | null) {
  if (!handler) return new Response("", { status: 502, headers: { "x-vops-sv-error": "ENTRY_MISSING" } });
  const method = request.method;
  const body = method === "GET" || method === "HEAD" ? undefined : await request.arrayBuffer();
  const url = request.headers.get("x-vops-sv-url") ?? "http://localhost/";
  try {
    const vopRequest = new Request(url, { method, body });
    // Appended to the new request's own headers: each header is checked once, where a headers
    // object given to the constructor would be read back and checked a second time.
    const headers = vopRequest.headers;
    for (const [name, value] of request.headers) {
      if (!name.startsWith("x-vops-sv-")) headers.append(name, value);
    }
    const response = await runs.run(run, () => handler(vopRequest));
    if (!(response instanceof Response)) throw new TypeError("The handler did not return a Response.");
    return response;
  } catch (error) {
    reportThrown(run, error);
    return new Response("Internal Server Error", {
      status: 500,
      headers: {
        "content-type": "text/plain; charset=utf-8",
        "x-vops-cause": base64url(JSON.stringify(causeOf(error))),
        "x-vops-sv-failed": "1",
      },
    });
  }
}

export function start(main: string, modules: Record<string, unknown>): void {
  const mainHandler = handlerOf(modules[main]);
  Deno.serve({
    path: socket,
    onListen: () => emit({ t: "listening" }),
    onError: (error) => {
      reportThrown(processRun, error);
      return new Response("", { status: 500, headers: { "x-vops-sv-failed": "1" } });
    },
  }, (request) => {
    if (key === "" || request.headers.get("x-vops-sv-key") !== key) {
      return new Response("", { status: 403 });
    }
    const run = request.headers.get("x-vops-sv-run") ?? crypto.randomUUID();
    if (request.headers.get("x-vops-sv-mode") === "invoke") return invoke(request, run, modules);
    return visit(request, run, mainHandler);
  });
}
