// brevant-vops standard module, version 1.
//
// Vop code imports this file from the control host ("/std/v1/mod.ts"). It verifies the signed
// identity statement that the service puts into the `x-brevant-user` header of every request it
// forwards to a vop, and it talks to the vop's own database and file area with the store
// credential from the vop's environment. Vop code relies on every exported name, shape, path
// and error code below: a change to any of them belongs under a new "/std/v2/" path, never here.
//
// Only standard web facilities are used, plus the vop runtime's global `env` reader.

// ---------------------------------------------------------------------------------------------
// Errors

/** Every failure of this module, with a stable upper-case `code` that vop code can branch on. */
export class VopError extends Error {
  declare readonly name: "VopError";
  readonly code: string;
  readonly details: Readonly<Record<string, unknown>>;

  constructor(code: string, message: string, details: Record<string, unknown> = {}) {
    super(message);
    this.code = code;
    this.details = details;
  }

  static {
    // On the prototype rather than as a field, so that the stack trace, captured while Error's
    // constructor runs, already names the class.
    Object.defineProperty(this.prototype, "name", {
      value: "VopError",
      writable: true,
      enumerable: false,
      configurable: true,
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Exported shapes

/** The reply of the store's query route. */
export interface QueryResult<T = Record<string, unknown>> {
  rows: T[];
  row_count: number;
}

/** One entry of the vop's file listing. */
export interface FileInfo {
  key: string;
  size: number;
  last_modified: string | null;
  etag: string | null;
}

export interface EmailMessage {
  to: string | string[];
  subject: string;
  text: string;
}

export interface CompletionRequest {
  prompt: string;
  model?: string | undefined;
}

interface StatementClaims {
  iss: "brevant-vops";
  /** The host the request was sent to. */
  aud: string;
  sub: string;
  vop_id: string;
  iat: number;
  nbf: number;
  exp: number;
  jti: string;
}

/** The verified claims of an identity statement; `caller_kind` tells which members exist. */
export type VerifiedCaller = StatementClaims &
  (
    | { caller_kind: "member"; org_id: string; email: string; role: string }
    | { caller_kind: "machine" | "colleague"; org_id: string; email?: never; role?: never }
    | { caller_kind: "anonymous"; sub: "anonymous"; org_id?: never; email?: never; role?: never }
  );

type FetchFunction = (input: string, init?: RequestInit) => Promise<Response>;

interface IdentityVerifierOptions {
  /** Used for the key set; the global fetch when absent. */
  fetch?: FetchFunction | undefined;
  /** Key-set address; `VOPS_JWKS_URL` when absent. */
  jwksUrl?: string | URL | undefined;
  /** The exact audience; by default the request URL's host name (one final dot removed). */
  audience?: string | undefined;
  /** When set, the statement's `org_id` must equal it (anonymous statements carry none). */
  orgId?: string | undefined;
  /** When set, the statement's `vop_id` must equal it. */
  vopId?: string | undefined;
  /** Clock in milliseconds. */
  now?: (() => number) | undefined;
}

interface IdentityVerifier {
  verify(request: Request): Promise<VerifiedCaller>;
}

interface VopClientOptions {
  /** Reads one variable of the vop's environment; may throw. */
  readEnv: (name: string) => string | undefined;
  fetch: FetchFunction;
}

// ---------------------------------------------------------------------------------------------
// The key-set address

const JWKS_PATH = "/.well-known/jwks.json";
// The service's built-in control host; used only when this module was not imported from a
// trusted origin (a vendored copy, a plain-HTTP import from another host).
const FALLBACK_JWKS_URL = "https://vops.brevant.com/.well-known/jwks.json";
const LOOPBACK_HOSTS: ReadonlySet<string> = new Set(["localhost", "127.0.0.1", "[::1]"]);

function trustedKeySetAddress(url: URL): boolean {
  return url.protocol === "https:" || (url.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname));
}

// The module is served by the deployment's own control host, so the origin it was imported
// from is that host, and whoever serves this text already decides what it verifies: taking the
// key set from the same origin trusts nobody new.
function defaultKeySetUrl(): string {
  try {
    const here = new URL(import.meta.url);
    if (trustedKeySetAddress(here)) return new URL(JWKS_PATH, here.origin).href;
  } catch {
    // A runtime without a usable import.meta.url gets the built-in address.
  }
  return FALLBACK_JWKS_URL;
}

/** The key set on the deployment's control host: the host this module was imported from. */
export const VOPS_JWKS_URL: string = defaultKeySetUrl();

// ---------------------------------------------------------------------------------------------
// Strict decoding

const BASE64URL_TEXT = /^[A-Za-z0-9_-]+$/;
const UUID_TEXT = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const NIL_UUID = "00000000-0000-0000-0000-000000000000";
// ignoreBOM keeps a leading byte-order mark in the text, where JSON.parse then refuses it.
const STRICT_UTF8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const UTF8 = new TextEncoder();

function encodeBase64url(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Only the one canonical unpadded spelling of a byte string is accepted: a statement must not
// have several texts that verify alike.
function decodeBase64url(text: unknown) {
  if (typeof text !== "string" || !BASE64URL_TEXT.test(text) || text.length % 4 === 1) return undefined;
  let binary: string;
  try {
    binary = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
  } catch {
    return undefined;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return encodeBase64url(bytes) === text ? bytes : undefined;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function has(object: Record<string, unknown>, member: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, member);
}

function decodeJsonObject(part: string): Record<string, unknown> | undefined {
  const bytes = decodeBase64url(part);
  if (!bytes) return undefined;
  try {
    const value: unknown = JSON.parse(STRICT_UTF8.decode(bytes));
    return isRecord(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function isUuid(value: unknown): value is string {
  return typeof value === "string" && UUID_TEXT.test(value) && value !== NIL_UUID;
}

function isSafeInteger(value: unknown): value is number {
  return Number.isSafeInteger(value);
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// ---------------------------------------------------------------------------------------------
// Identity verifier

const STATEMENT_HEADER = "x-brevant-user";
const MAX_STATEMENT_LENGTH = 16_384;
const MAX_LIFETIME_SECONDS = 60;
const KEY_CACHE_MS = 300_000;
const UNKNOWN_KID_REFRESH_MS = 5_000;
const KEY_FETCH_TIMEOUT_MS = 5_000;
const MIN_MODULUS_BITS = 2_048;
const PRIVATE_JWK_MEMBERS = ["d", "p", "q", "dp", "dq", "qi", "oth"];
const RS256 = { name: "RSASSA-PKCS1-v1_5", hash: "SHA-256" };

const identityInvalid = () =>
  new VopError("IDENTITY_INVALID", "The x-brevant-user statement is invalid for this request.");
const keysUnavailable = () =>
  new VopError("IDENTITY_JWKS_UNAVAILABLE", "The vops identity keys could not be fetched.");
const keysInvalid = () =>
  new VopError(
    "IDENTITY_JWKS_INVALID",
    "The vops JWKS must contain unique public RS256 signing keys of at least 2048 bits.",
  );

interface KeyCache {
  keys: Map<string, CryptoKey>;
  fetchedAt: number;
}

function modulusBits(bytes: Uint8Array): number {
  return (bytes.length - 1) * 8 + (32 - Math.clz32(bytes[0] ?? 0));
}

async function importKeySet(document: unknown): Promise<Map<string, CryptoKey>> {
  if (!isRecord(document) || !Array.isArray(document.keys)) throw keysInvalid();
  const entries: unknown[] = document.keys;
  if (entries.length < 1 || entries.length > 2) throw keysInvalid();
  const keys = new Map<string, CryptoKey>();
  for (const entry of entries) {
    if (!isRecord(entry)) throw keysInvalid();
    const { kid, kty, alg, use, n, e } = entry;
    if (!isNonEmptyText(kid) || keys.has(kid)) throw keysInvalid();
    if (kty !== "RSA" || alg !== "RS256" || use !== "sig") throw keysInvalid();
    if (!isNonEmptyText(n) || !isNonEmptyText(e)) throw keysInvalid();
    if (PRIVATE_JWK_MEMBERS.some((member) => has(entry, member))) throw keysInvalid();
    const modulus = decodeBase64url(n);
    const exponent = decodeBase64url(e);
    if (!modulus || !exponent || modulus[0] === 0 || exponent[0] === 0) throw keysInvalid();
    if (modulusBits(modulus) < MIN_MODULUS_BITS) throw keysInvalid();
    try {
      keys.set(
        kid,
        await crypto.subtle.importKey("jwk", { kty: "RSA", n, e, alg: "RS256" }, RS256, false, ["verify"]),
      );
    } catch {
      throw keysInvalid();
    }
  }
  return keys;
}

function checkCaller(claims: Record<string, unknown>, orgId: string | undefined): boolean {
  const kind = claims.caller_kind;
  if (kind === "anonymous") {
    return claims.sub === "anonymous" && !has(claims, "org_id") && !has(claims, "email") && !has(claims, "role");
  }
  if (!isUuid(claims.org_id) || (orgId !== undefined && claims.org_id !== orgId)) return false;
  const sub = claims.sub;
  switch (kind) {
    case "member":
      return isUuid(sub) && isNonEmptyText(claims.email) && isNonEmptyText(claims.role);
    case "colleague":
      return isUuid(sub) && !has(claims, "email") && !has(claims, "role");
    case "machine":
      return (
        typeof sub === "string" &&
        sub.startsWith("machine:") &&
        sub.length > "machine:".length &&
        !has(claims, "email") &&
        !has(claims, "role")
      );
    default:
      return false;
  }
}

function checkClaims(
  claims: Record<string, unknown>,
  audience: string,
  nowSeconds: number,
  options: { orgId?: string | undefined; vopId?: string | undefined },
): boolean {
  const { iat, nbf, exp } = claims;
  if (claims.iss !== "brevant-vops" || claims.aud !== audience) return false;
  if (!isUuid(claims.vop_id) || !isUuid(claims.jti)) return false;
  if (!isSafeInteger(iat) || !isSafeInteger(nbf) || !isSafeInteger(exp)) return false;
  if (nbf !== iat || iat > nowSeconds || exp <= nowSeconds || exp <= iat) return false;
  if (exp - iat > MAX_LIFETIME_SECONDS) return false;
  if (options.vopId !== undefined && claims.vop_id !== options.vopId) return false;
  return checkCaller(claims, options.orgId);
}

function requestAudience(request: Request): string {
  try {
    return new URL(request.url).hostname.replace(/\.$/, "").toLowerCase();
  } catch {
    throw identityInvalid();
  }
}

/**
 * A verifier of `x-brevant-user` statements with its own key cache. Throws
 * "IDENTITY_CONFIG_INVALID" at once when the key-set address is not a trusted one.
 */
export function createIdentityVerifier(options: IdentityVerifierOptions = {}): IdentityVerifier {
  let address: URL;
  try {
    address = new URL(String(options.jwksUrl ?? VOPS_JWKS_URL));
  } catch {
    address = new URL("invalid:");
  }
  // href keeps a "#" even for an empty fragment, which `hash` reports as "".
  if (!trustedKeySetAddress(address) || address.username !== "" || address.password !== "" || address.href.includes("#")) {
    throw new VopError(
      "IDENTITY_CONFIG_INVALID",
      "Use a trusted HTTPS vops JWKS URL (HTTP is allowed only on loopback).",
    );
  }
  const keySetUrl = address.href;
  const fetchKeySet: FetchFunction = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const now = options.now ?? (() => Date.now());
  const { audience, orgId, vopId } = options;

  let cache: KeyCache | undefined;
  let refreshing: Promise<KeyCache> | undefined;
  let lastUnknownKidRefresh = -Infinity;

  async function fetchKeys(): Promise<KeyCache> {
    const abort = new AbortController();
    // The deadline covers the body as well: a server that stalls mid-body holds nobody longer.
    const deadline = setTimeout(() => abort.abort(), KEY_FETCH_TIMEOUT_MS);
    let text: string;
    try {
      const response = await fetchKeySet(keySetUrl, {
        method: "GET",
        redirect: "error",
        credentials: "omit",
        cache: "no-store",
        headers: { accept: "application/json" },
        signal: abort.signal,
      });
      if (response.status < 200 || response.status > 299) {
        await response.body?.cancel().catch(() => {});
        throw keysUnavailable();
      }
      text = await response.text();
    } catch {
      throw keysUnavailable();
    } finally {
      clearTimeout(deadline);
    }
    let document: unknown;
    try {
      document = JSON.parse(text);
    } catch {
      throw new VopError("IDENTITY_JWKS_INVALID", "The vops JWKS is not valid JSON.");
    }
    const keys = await importKeySet(document);
    return { keys, fetchedAt: now() };
  }

  // One fetch at a time: everyone who needs fresh keys meanwhile waits for the same one.
  function refresh(): Promise<KeyCache> {
    refreshing ??= fetchKeys()
      .then((fresh) => (cache = fresh))
      .finally(() => {
        refreshing = undefined;
      });
    return refreshing;
  }

  async function keyFor(kid: string): Promise<CryptoKey> {
    const before = cache;
    let current = before;
    if (!current || now() - current.fetchedAt >= KEY_CACHE_MS) current = await refresh();
    let key = current.keys.get(kid);
    // Unknown ids are what an attacker controls, so they may cost at most one fetch per
    // UNKNOWN_KID_REFRESH_MS; a refresh already under way is free to share.
    if (!key && current === before) {
      if (refreshing) {
        current = await refreshing;
      } else {
        const at = now();
        if (at - lastUnknownKidRefresh >= UNKNOWN_KID_REFRESH_MS) {
          lastUnknownKidRefresh = at;
          current = await refresh();
        }
      }
      key = current.keys.get(kid);
    }
    if (!key) {
      throw new VopError("IDENTITY_UNKNOWN_KID", "The statement's signer is not in the vops JWKS.");
    }
    return key;
  }

  async function verify(request: Request): Promise<VerifiedCaller> {
    const statement = request.headers.get(STATEMENT_HEADER);
    if (statement === null) {
      throw new VopError("IDENTITY_MISSING", "The request has no signed x-brevant-user statement.");
    }
    if (statement.length > MAX_STATEMENT_LENGTH) throw identityInvalid();
    const parts = statement.split(".");
    if (parts.length !== 3) throw identityInvalid();
    const [head = "", body = "", signaturePart = ""] = parts;
    const header = decodeJsonObject(head);
    const claims = decodeJsonObject(body);
    const signature = decodeBase64url(signaturePart);
    if (!header || !claims || !signature) throw identityInvalid();
    if (header.alg !== "RS256" || header.typ !== "JWT" || !isNonEmptyText(header.kid)) throw identityInvalid();
    if (has(header, "crit") || has(header, "b64")) throw identityInvalid();

    const key = await keyFor(header.kid);
    let signed = false;
    try {
      signed = await crypto.subtle.verify(RS256, key, signature, UTF8.encode(`${head}.${body}`));
    } catch {
      signed = false;
    }
    if (!signed) throw identityInvalid();

    const nowSeconds = Math.floor(now() / 1000);
    if (!checkClaims(claims, audience ?? requestAudience(request), nowSeconds, { orgId, vopId })) {
      throw identityInvalid();
    }
    return claims as unknown as VerifiedCaller;
  }

  return Object.freeze({ verify });
}

/** Verifies statements against `VOPS_JWKS_URL`, with the request's host as audience. */
export const identity: IdentityVerifier = createIdentityVerifier();

// ---------------------------------------------------------------------------------------------
// Store client

const storeNotConfigured = () =>
  new VopError("VOP_STORE_NOT_CONFIGURED", "The platform has not supplied this vop's store environment.");

function isNamed(error: unknown, name: string): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === name;
}

function errorFromStore(body: unknown): VopError {
  const error = isRecord(body) && isRecord(body.error) ? body.error : {};
  return new VopError(
    isNonEmptyText(error.code) ? error.code : "VOP_STORE_FAILED",
    isNonEmptyText(error.message) ? error.message : "The store refused this operation.",
    isRecord(error.details) ? error.details : {},
  );
}

async function discardBody(response: Response): Promise<void> {
  try {
    await response.body?.cancel();
  } catch {
    // Nothing is waiting for this body.
  }
}

interface StoreRequest {
  method: string;
  headers?: Record<string, string>;
  body?: BodyInit;
}

/** A client of the vop's store services, reading its address and credential on every call. */
export function createVopClient(options: VopClientOptions) {
  const { readEnv, fetch: send } = options;

  async function readStoreSetting(name: string): Promise<string | undefined> {
    let value: string | null | undefined;
    try {
      // Awaited so that a runtime whose reader answers with a promise works as well.
      value = await readEnv(name);
    } catch (error) {
      if (isNamed(error, "NotCapable") || isNamed(error, "PermissionDenied")) return undefined;
      throw error;
    }
    return isNonEmptyText(value) ? value : undefined;
  }

  async function call(path: string, request: StoreRequest): Promise<Response> {
    const base = await readStoreSetting("VOP_STORE_URL");
    const token = await readStoreSetting("VOP_STORE_TOKEN");
    if (base === undefined || token === undefined) throw storeNotConfigured();
    const headers = new Headers(request.headers);
    headers.set("authorization", `Bearer ${token}`);
    const init: RequestInit & { duplex?: "half" } = {
      method: request.method,
      headers,
      body: request.body ?? null,
      redirect: "error",
    };
    // A streamed body must say so to fetch implementations that follow the current standard.
    if (typeof ReadableStream !== "undefined" && request.body instanceof ReadableStream) init.duplex = "half";
    let response: Response;
    try {
      response = await send(base + path, init);
    } catch {
      throw new VopError("VOP_STORE_UNREACHABLE", "The vop's store service could not be reached.");
    }
    if (response.status >= 200 && response.status <= 299) return response;
    let body: unknown;
    try {
      body = JSON.parse(await response.text());
    } catch {
      throw new VopError("VOP_STORE_FAILED", "The store returned an invalid error response.");
    }
    throw errorFromStore(body);
  }

  const objectPath = (key: string) => `/store/files/object?key=${encodeURIComponent(key)}`;

  const env = Object.freeze({
    async get(name: string): Promise<string | undefined> {
      return (await readEnv(name)) ?? undefined;
    },
  });

  const db = Object.freeze({
    async query<T = Record<string, unknown>>(sql: string, params: unknown[] = []): Promise<QueryResult<T>> {
      const response = await call("/db/query", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ sql, params }),
      });
      return (await response.json()) as QueryResult<T>;
    },
  });

  const files = Object.freeze({
    async put(key: string, value: BodyInit, contentType = "application/octet-stream"): Promise<void> {
      const response = await call(objectPath(key), {
        method: "PUT",
        headers: { "content-type": contentType },
        body: value,
      });
      await discardBody(response);
    },
    async get(key: string): Promise<Response> {
      return call(objectPath(key), { method: "GET" });
    },
    async list(): Promise<FileInfo[]> {
      const response = await call("/store/files", { method: "GET" });
      return ((await response.json()) as { files: FileInfo[] }).files;
    },
    async delete(key: string): Promise<void> {
      await discardBody(await call(objectPath(key), { method: "DELETE" }));
    },
  });

  const email = Object.freeze({
    async send(_message: EmailMessage): Promise<never> {
      throw new VopError("NOT_YET_AVAILABLE", "Email sending is not available yet.", {
        feature: "email.send",
        item: "ITEM-8",
      });
    },
  });

  const ai = Object.freeze({
    async complete(_request: CompletionRequest): Promise<never> {
      throw new VopError("NOT_YET_AVAILABLE", "AI completion and allowance enforcement are not available yet.", {
        feature: "ai.complete",
        item: "ITEM-15",
        spent: 0,
      });
    },
  });

  return { env, db, files, email, ai };
}

// ---------------------------------------------------------------------------------------------
// The clients of this vop

// Looked up on every read: the exported `env` below shadows the runtime's global of that name.
function readRuntimeEnv(name: string): string | undefined {
  const reader = (globalThis as unknown as { env?: { get?: (name: string) => string | undefined } }).env;
  if (typeof reader?.get !== "function") {
    throw new VopError("VOP_ENV_UNAVAILABLE", "This module needs the vop runtime's environment reader.");
  }
  return reader.get(name);
}

const vop = createVopClient({
  readEnv: readRuntimeEnv,
  fetch: (input, init) => globalThis.fetch(input, init),
});

export const { db, files, env, email, ai } = vop;
