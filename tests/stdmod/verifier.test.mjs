// The identity verifier against statements signed with real RSA keys in the service's wire form.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { describe, test } from "node:test";

import {
  HOST,
  NOW,
  ORG,
  VOP,
  b64url,
  claimsFor,
  clock,
  headerOf,
  jwks,
  json,
  keySetFetch,
  loadModule,
  makeKey,
  rejectsWith,
  requestWith,
  signParts,
  startServer,
  statement,
} from "./support.mjs";

const mod = await loadModule();
const current = makeKey();
const previous = makeKey();
const stranger = makeKey();
const weak = makeKey(1024);

const INVALID = "The x-brevant-user statement is invalid for this request.";
const KEYS_INVALID = "The vops JWKS must contain unique public RS256 signing keys of at least 2048 bits.";
const UNAVAILABLE = "The vops identity keys could not be fetched.";
const UNKNOWN = "The statement's signer is not in the vops JWKS.";

// A verifier over a scripted key set and clock; `options` override the defaults.
function setup(options = {}, document = jwks(current, previous)) {
  const endpoint = keySetFetch(document);
  const time = clock();
  const verifier = mod.createIdentityVerifier({
    fetch: endpoint.fetch,
    jwksUrl: "https://control.vops.example/.well-known/jwks.json",
    now: time.now,
    ...options,
  });
  return { endpoint, time, verifier };
}

describe("statements that verify", () => {
  for (const kind of ["member", "machine", "colleague", "anonymous"]) {
    test(`${kind} statement resolves to its claims`, async () => {
      const { verifier, endpoint } = setup();
      const claims = claimsFor(kind);
      const caller = await verifier.verify(requestWith(statement(current, claims)));
      assert.deepEqual(caller, claims);
      assert.equal(endpoint.calls.length, 1);
    });
  }

  test("a statement of the previous key verifies while the key set lists it", async () => {
    const { verifier } = setup();
    const claims = claimsFor("member");
    assert.deepEqual(await verifier.verify(requestWith(statement(previous, claims))), claims);
  });

  test("the audience defaults to the request's host name, lower-cased, one final dot removed", async () => {
    const { verifier } = setup();
    const token = statement(current, claimsFor("member"));
    for (const url of [`https://${HOST}/x`, "https://SHOP.Acme.vops.example./x?q=1", `https://${HOST}:8443/`]) {
      await verifier.verify(requestWith(token, url));
    }
    for (const url of ["https://other.acme.vops.example/", `https://${HOST}../`]) {
      await rejectsWith(assert, verifier.verify(requestWith(token, url)), "IDENTITY_INVALID", INVALID);
    }
  });

  test("the audience option is matched exactly, whatever the request URL", async () => {
    const { verifier } = setup({ audience: "custom.example" });
    await verifier.verify(requestWith(statement(current, claimsFor("machine", { aud: "custom.example" }))));
    const token = statement(current, claimsFor("machine", { aud: "Custom.example" }));
    await rejectsWith(assert, verifier.verify(requestWith(token, "https://custom.example/")), "IDENTITY_INVALID");
  });

  test("orgId and vopId options pin the statement; anonymous statements skip the organisation", async () => {
    const pinned = setup({ orgId: ORG, vopId: VOP }).verifier;
    await pinned.verify(requestWith(statement(current, claimsFor("member"))));
    await pinned.verify(requestWith(statement(current, claimsFor("anonymous"))));
    const otherOrg = setup({ orgId: randomUUID() }).verifier;
    await otherOrg.verify(requestWith(statement(current, claimsFor("anonymous"))));
    await rejectsWith(assert, otherOrg.verify(requestWith(statement(current, claimsFor("colleague")))), "IDENTITY_INVALID");
    const otherVop = setup({ vopId: randomUUID() }).verifier;
    await rejectsWith(assert, otherVop.verify(requestWith(statement(current, claimsFor("anonymous")))), "IDENTITY_INVALID");
  });
});

describe("claims that are refused", () => {
  const uuid = randomUUID();
  // Each case changes one thing in an otherwise valid, correctly signed statement.
  const cases = [
    ["exp equal to the current second", "member", (c) => ({ ...c, iat: NOW - 60, nbf: NOW - 60, exp: NOW })],
    ["a lifetime of 61 seconds", "member", (c) => ({ ...c, exp: c.iat + 61 })],
    ["iat one second in the future", "member", (c) => ({ ...c, iat: NOW + 1, nbf: NOW + 1, exp: NOW + 61 })],
    ["exp not later than iat", "machine", (c) => ({ ...c, iat: NOW - 5, nbf: NOW - 5, exp: NOW - 5 })],
    ["nbf other than iat", "member", (c) => ({ ...c, nbf: c.iat - 1 })],
    ["iat not an integer", "member", (c) => ({ ...c, iat: NOW + 0.5, nbf: NOW + 0.5 })],
    ["exp as text", "member", (c) => ({ ...c, exp: String(c.exp) })],
    ["exp beyond safe integers", "member", (c) => ({ ...c, exp: 2 ** 53 })],
    ["another issuer", "member", (c) => ({ ...c, iss: "brevant" })],
    ["another audience", "member", (c) => ({ ...c, aud: "other.acme.vops.example" })],
    ["vop_id the nil UUID", "member", (c) => ({ ...c, vop_id: "00000000-0000-0000-0000-000000000000" })],
    ["jti not a UUID", "member", (c) => ({ ...c, jti: "a-b-c" })],
    ["jti missing", "colleague", ({ jti, ...c }) => c],
    ["anonymous with org_id", "anonymous", (c) => ({ ...c, org_id: ORG })],
    ["anonymous with another sub", "anonymous", (c) => ({ ...c, sub: uuid })],
    ["anonymous with email", "anonymous", (c) => ({ ...c, email: "a@b.example" })],
    ["machine whose sub is only the prefix", "machine", (c) => ({ ...c, sub: "machine:" })],
    ["machine whose sub lacks the prefix", "machine", (c) => ({ ...c, sub: "deploy-bot" })],
    ["machine with a role", "machine", (c) => ({ ...c, role: "admin" })],
    ["machine without org_id", "machine", ({ org_id, ...c }) => c],
    ["member without email", "member", ({ email, ...c }) => c],
    ["member with an empty role", "member", (c) => ({ ...c, role: "" })],
    ["member whose sub is not a UUID", "member", (c) => ({ ...c, sub: "ada" })],
    ["member whose org_id is not a UUID", "member", (c) => ({ ...c, org_id: "acme" })],
    ["colleague with email", "colleague", (c) => ({ ...c, email: "bot@acme.example" })],
    ["colleague whose sub is machine-like", "colleague", (c) => ({ ...c, sub: "machine:bot" })],
    ["an unknown caller kind", "member", (c) => ({ ...c, caller_kind: "admin" })],
  ];
  for (const [name, kind, change] of cases) {
    test(name, async () => {
      const { verifier } = setup();
      const token = statement(current, change(claimsFor(kind)));
      await rejectsWith(assert, verifier.verify(requestWith(token)), "IDENTITY_INVALID", INVALID);
    });
  }

  test("a machine name may hold any characters, line breaks included", async () => {
    const { verifier } = setup();
    const claims = claimsFor("machine", { name: " two\nlines ü " });
    assert.equal((await verifier.verify(requestWith(statement(current, claims)))).sub, "machine: two\nlines ü ");
  });
});

describe("statements refused before any key is fetched", () => {
  const validHead = () => b64url(JSON.stringify(headerOf(current)));
  const validBody = () => b64url(JSON.stringify(claimsFor("member")));
  const withSignature = (token, change) => {
    const [h, c, s] = token.split(".");
    return `${h}.${c}.${change(s)}`;
  };
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Each statement below is correctly signed over its parts, so a lenient decoder would let it
  // through: only the strict reading refuses it.
  const cases = [
    ["no parts", () => ""],
    ["two parts", () => statement(current, claimsFor("member")).split(".").slice(0, 2).join(".")],
    ["four parts", () => `${statement(current, claimsFor("member"))}.x`],
    ["padding on the signature", () => withSignature(statement(current, claimsFor("member")), (s) => `${s}==`)],
    [
      "non-canonical trailing bits in the signature",
      () => withSignature(statement(current, claimsFor("member")), (s) => s.slice(0, -1) + alphabet[alphabet.indexOf(s.at(-1)) | 1]),
    ],
    [
      "the standard base64 alphabet",
      () => {
        let token;
        do token = statement(current, claimsFor("member"));
        while (!/[-_]/.test(token.split(".")[2]));
        return withSignature(token, (s) => s.replaceAll("-", "+").replaceAll("_", "/"));
      },
    ],
    ["an empty signature", () => withSignature(statement(current, claimsFor("member")), () => "")],
    [
      "padding on the claims",
      () => {
        const claims = { ...claimsFor("member"), pad: "" };
        while (JSON.stringify(claims).length % 3 === 0) claims.pad += "x";
        const body = Buffer.from(JSON.stringify(claims)).toString("base64").replaceAll("+", "-").replaceAll("/", "_");
        return signParts(current, validHead(), body);
      },
    ],
    ["a byte-order mark before the header", () => signParts(current, b64url(`\uFEFF${JSON.stringify(headerOf(current))}`), validBody())],
    [
      "claims that are not UTF-8",
      () => {
        const text = JSON.stringify({ ...claimsFor("member"), email: "ada@acme.example" });
        const bytes = Buffer.from(text.replace("ada@", "ada\u0001@"));
        bytes[bytes.indexOf(1)] = 0xc3; // a lead byte followed by "@"
        return signParts(current, validHead(), b64url(bytes));
      },
    ],
    ["claims that are an array", () => statement(current, [claimsFor("member")])],
    ["claims that are null", () => statement(current, "null")],
    ["a header that is not JSON", () => signParts(current, b64url("{typ:JWT}"), validBody())],
    ["alg HS256", () => statement(current, claimsFor("member"), { ...headerOf(current), alg: "HS256" })],
    ["alg none", () => statement(current, claimsFor("member"), { ...headerOf(current), alg: "none" })],
    ["typ in lower case", () => statement(current, claimsFor("member"), { ...headerOf(current), typ: "jwt" })],
    ["no typ", () => statement(current, claimsFor("member"), { alg: "RS256", kid: current.kid })],
    ["an empty kid", () => statement(current, claimsFor("member"), { ...headerOf(current), kid: "" })],
    ["a numeric kid", () => statement(current, claimsFor("member"), { ...headerOf(current), kid: 7 })],
    ["a crit member", () => statement(current, claimsFor("member"), { ...headerOf(current), crit: ["exp"] })],
    ["a b64 member", () => statement(current, claimsFor("member"), { ...headerOf(current), b64: true })],
  ];
  for (const [name, make] of cases) {
    test(name, async () => {
      const { verifier, endpoint } = setup();
      await rejectsWith(assert, verifier.verify(requestWith(make())), "IDENTITY_INVALID", INVALID);
      assert.equal(endpoint.calls.length, 0);
    });
  }

  test("a request without the header", async () => {
    const { verifier, endpoint } = setup();
    await rejectsWith(
      assert,
      verifier.verify(requestWith(undefined)),
      "IDENTITY_MISSING",
      "The request has no signed x-brevant-user statement.",
    );
    assert.equal(endpoint.calls.length, 0);
  });

  test("16,384 characters verify; one statement longer is refused without decoding", async () => {
    // base64url never has a length of 4k+1: grow the statement to the longest that fits.
    const head = b64url(JSON.stringify(headerOf(current)));
    const base = claimsFor("member");
    const padded = (n) => ({ ...base, pad: "x".repeat(n) });
    const length = (claims) => head.length + 1 + b64url(JSON.stringify(claims)).length + 1 + 342;
    let n = 11_000;
    while (length(padded(n + 1)) <= 16_384) n++;
    const longest = statement(current, padded(n));
    const tooLong = statement(current, padded(n + 1));
    assert.ok(longest.length >= 16_383 && longest.length <= 16_384, `${longest.length}`);
    assert.ok(tooLong.length > 16_384);

    const { verifier, endpoint } = setup();
    await verifier.verify(requestWith(longest));
    assert.equal(endpoint.calls.length, 1);
    const cold = setup();
    await rejectsWith(assert, cold.verifier.verify(requestWith(tooLong)), "IDENTITY_INVALID", INVALID);
    assert.equal(cold.endpoint.calls.length, 0);
  });
});

describe("signatures", () => {
  test("a signature by a key outside the set, under a listed kid", async () => {
    const { verifier } = setup();
    const token = statement(stranger, claimsFor("member"), headerOf(current));
    await rejectsWith(assert, verifier.verify(requestWith(token)), "IDENTITY_INVALID", INVALID);
  });

  test("claims changed after signing", async () => {
    const { verifier } = setup();
    const [head, , signature] = statement(current, claimsFor("member")).split(".");
    const forged = b64url(JSON.stringify({ ...claimsFor("member"), role: "owner" }));
    await rejectsWith(assert, verifier.verify(requestWith(`${head}.${forged}.${signature}`)), "IDENTITY_INVALID");
  });

  test("a signature one byte short", async () => {
    const { verifier } = setup();
    const [head, body, signature] = statement(current, claimsFor("member")).split(".");
    const short = b64url(Buffer.from(signature, "base64url").subarray(1));
    await rejectsWith(assert, verifier.verify(requestWith(`${head}.${body}.${short}`)), "IDENTITY_INVALID");
  });
});

describe("the key set document", () => {
  const withKey = (changes) => ({ keys: [{ ...current.jwk, ...changes }] });
  const privateJwk = current.privateKey.export({ format: "jwk" });
  const cases = [
    ["an array", []],
    ["no keys member", {}],
    ["keys not an array", { keys: current.jwk }],
    ["no keys", { keys: [] }],
    ["three keys", jwks(current, previous, stranger)],
    ["two keys of the same kid", { keys: [current.jwk, { ...previous.jwk, kid: current.kid }] }],
    ["a 1024-bit modulus", jwks(current, weak)],
    ["a private member d", withKey({ d: privateJwk.d })],
    ["a private member oth", withKey({ oth: [] })],
    ["kty EC", withKey({ kty: "EC" })],
    ["alg RS512", withKey({ alg: "RS512" })],
    ["use enc", withKey({ use: "enc" })],
    ["no use", { keys: [{ alg: "RS256", e: current.jwk.e, kid: current.kid, kty: "RSA", n: current.jwk.n }] }],
    ["an empty kid", withKey({ kid: "" })],
    ["a numeric kid", withKey({ kid: 1 })],
    ["an entry that is null", { keys: [null] }],
    ["an empty exponent", withKey({ e: "" })],
    ["a padded modulus", withKey({ n: `${current.jwk.n}==` })],
    ["a modulus led by a zero byte", withKey({ n: b64url(Buffer.concat([Buffer.alloc(1), Buffer.from(current.jwk.n, "base64url")])) })],
    ["an exponent led by a zero byte", withKey({ e: "AAEAAQ" })],
    ["a modulus that is not base64url", withKey({ n: current.jwk.n.replace(/.$/, "+") })],
  ];
  for (const [name, document] of cases) {
    test(`refuses ${name}`, async () => {
      const { verifier } = setup({}, document);
      const token = statement(current, claimsFor("member"));
      await rejectsWith(assert, verifier.verify(requestWith(token)), "IDENTITY_JWKS_INVALID", KEYS_INVALID);
    });
  }

  test("refuses a body that is not JSON", async () => {
    const { verifier } = setup({}, "<html>keys</html>");
    await rejectsWith(
      assert,
      verifier.verify(requestWith(statement(current, claimsFor("member")))),
      "IDENTITY_JWKS_INVALID",
      "The vops JWKS is not valid JSON.",
    );
  });

  const failures = [
    ["a network failure", () => Promise.reject(new TypeError("fetch failed"))],
    ["status 500", () => new Response("{}", { status: 500 })],
    ["status 404", () => new Response("{}", { status: 404 })],
    ["a redirect handed back", () => new Response(null, { status: 302, headers: { location: "https://elsewhere.example/" } })],
    [
      "a body that breaks off",
      () => new Response(new ReadableStream({ pull: (c) => c.error(new Error("reset")) }), { status: 200 }),
    ],
  ];
  for (const [name, reply] of failures) {
    test(`${name} is IDENTITY_JWKS_UNAVAILABLE`, async () => {
      const { verifier, endpoint } = setup();
      endpoint.reply = reply;
      const token = statement(current, claimsFor("member"));
      await rejectsWith(assert, verifier.verify(requestWith(token)), "IDENTITY_JWKS_UNAVAILABLE", UNAVAILABLE);
    });
  }

  test("the fetch asks for JSON, without credentials, caching or redirects, and gives up after 5 seconds", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const seen = [];
    const verifier = mod.createIdentityVerifier({
      jwksUrl: "https://control.vops.example/.well-known/jwks.json",
      now: clock().now,
      fetch: (url, init) => {
        seen.push({ url, init });
        return new Promise((_, reject) => init.signal.addEventListener("abort", () => reject(init.signal.reason)));
      },
    });
    const outcome = verifier.verify(requestWith(statement(current, claimsFor("member"))));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(seen.length, 1);
    const { url, init } = seen[0];
    assert.equal(url, "https://control.vops.example/.well-known/jwks.json");
    assert.equal(init.redirect, "error");
    assert.equal(init.credentials, "omit");
    assert.equal(init.cache, "no-store");
    assert.equal(new Headers(init.headers).get("accept"), "application/json");
    t.mock.timers.tick(4_999);
    assert.equal(init.signal.aborted, false);
    t.mock.timers.tick(1);
    assert.equal(init.signal.aborted, true);
    await rejectsWith(assert, outcome, "IDENTITY_JWKS_UNAVAILABLE", UNAVAILABLE);
  });
});

describe("the key cache", () => {
  // A statement valid at the verifier's current clock.
  const fresh = (time, key = current, kind = "member") =>
    requestWith(statement(key, claimsFor(kind, { now: time.seconds() }), headerOf(key)));

  test("serves for 300 seconds, then refreshes", async () => {
    const { verifier, endpoint, time } = setup();
    await verifier.verify(fresh(time));
    time.ms += 299_999;
    await verifier.verify(fresh(time));
    assert.equal(endpoint.calls.length, 1);
    time.ms += 1;
    await verifier.verify(fresh(time));
    assert.equal(endpoint.calls.length, 2);
  });

  test("unknown key ids cost at most one fetch per 5 seconds and find a key that appears", async () => {
    const { verifier, endpoint, time } = setup({}, jwks(current));
    const start = time.ms;
    // The first lookup fetches the cold cache and does not fetch again for the same miss.
    await rejectsWith(assert, verifier.verify(fresh(time, previous)), "IDENTITY_UNKNOWN_KID", UNKNOWN);
    assert.equal(endpoint.calls.length, 1);
    time.ms = start + 1_000;
    await rejectsWith(assert, verifier.verify(fresh(time, previous)), "IDENTITY_UNKNOWN_KID", UNKNOWN);
    assert.equal(endpoint.calls.length, 2);
    endpoint.document = jwks(current, previous);
    for (const at of [1_001, 3_000, 5_999]) {
      time.ms = start + at;
      await rejectsWith(assert, verifier.verify(fresh(time, previous)), "IDENTITY_UNKNOWN_KID");
    }
    assert.equal(endpoint.calls.length, 2);
    time.ms = start + 6_000;
    await verifier.verify(fresh(time, previous));
    assert.equal(endpoint.calls.length, 3);
    // Known ids never wait on the limit.
    await verifier.verify(fresh(time, current));
    assert.equal(endpoint.calls.length, 3);
  });

  test("a refused key set leaves the previous cache in use until it expires", async () => {
    const { verifier, endpoint, time } = setup({}, jwks(current));
    await verifier.verify(fresh(time));
    endpoint.document = jwks(current, previous, stranger);
    time.ms += 10_000;
    await rejectsWith(assert, verifier.verify(fresh(time, previous)), "IDENTITY_JWKS_INVALID", KEYS_INVALID);
    await verifier.verify(fresh(time));
    endpoint.reply = () => new Response("", { status: 503 });
    time.ms += 300_000;
    await rejectsWith(assert, verifier.verify(fresh(time)), "IDENTITY_JWKS_UNAVAILABLE");
    assert.equal(endpoint.calls.length, 3);
  });
});

describe("shared refreshes", () => {
  test("concurrent verifications on a cold cache share one fetch", async () => {
    const { verifier, endpoint } = setup();
    const release = endpoint.hold();
    const kinds = ["member", "machine", "colleague", "anonymous"];
    const pending = Array.from({ length: 12 }, (_, i) =>
      verifier.verify(requestWith(statement(i % 2 ? current : previous, claimsFor(kinds[i % 4])))),
    );
    await new Promise((resolve) => setImmediate(resolve));
    release();
    const callers = await Promise.all(pending);
    assert.equal(callers.length, 12);
    assert.equal(endpoint.calls.length, 1);
  });

  test("concurrent misses of a new key id share one fetch", async () => {
    const { verifier, endpoint } = setup({}, jwks(current));
    await verifier.verify(requestWith(statement(current, claimsFor("member"))));
    endpoint.document = jwks(current, previous);
    const release = endpoint.hold();
    const pending = Array.from({ length: 8 }, () => verifier.verify(requestWith(statement(previous, claimsFor("colleague")))));
    await new Promise((resolve) => setImmediate(resolve));
    release();
    await Promise.all(pending);
    assert.equal(endpoint.calls.length, 2);
  });

  test("a failed shared fetch fails every waiter once, and the next lookup fetches again", async () => {
    const { verifier, endpoint } = setup();
    endpoint.reply = () => new Response("down", { status: 502 });
    const release = endpoint.hold();
    const token = statement(current, claimsFor("member"));
    const pending = Array.from({ length: 5 }, () => verifier.verify(requestWith(token)));
    await new Promise((resolve) => setImmediate(resolve));
    release();
    for (const outcome of pending) await rejectsWith(assert, outcome, "IDENTITY_JWKS_UNAVAILABLE");
    assert.equal(endpoint.calls.length, 1);
    endpoint.reply = undefined;
    await verifier.verify(requestWith(token));
    assert.equal(endpoint.calls.length, 2);
  });
});

describe("the key-set address", () => {
  const refused = [
    "http://control.vops.example/.well-known/jwks.json",
    "http://localhost.evil.example/.well-known/jwks.json",
    "https://user@control.vops.example/.well-known/jwks.json",
    "https://user:secret@control.vops.example/.well-known/jwks.json",
    "https://control.vops.example/.well-known/jwks.json#keys",
    "https://control.vops.example/.well-known/jwks.json#",
    "ftp://control.vops.example/jwks.json",
    "file:///etc/jwks.json",
    "not a url",
  ];
  for (const jwksUrl of refused) {
    test(`refuses ${jwksUrl} when the verifier is made`, () => {
      let fetched = 0;
      assert.throws(
        () => mod.createIdentityVerifier({ jwksUrl, fetch: async () => (fetched++, new Response("{}")) }),
        (error) =>
          error.code === "IDENTITY_CONFIG_INVALID" &&
          error.message === "Use a trusted HTTPS vops JWKS URL (HTTP is allowed only on loopback).",
      );
      assert.equal(fetched, 0);
    });
  }

  test("accepts HTTPS anywhere and HTTP on loopback", () => {
    for (const jwksUrl of [
      "https://control.vops.example/.well-known/jwks.json",
      new URL("https://control.vops.example:8443/keys?v=1"),
      "http://localhost:4770/.well-known/jwks.json",
      "http://127.0.0.1/.well-known/jwks.json",
      "http://[::1]:9/.well-known/jwks.json",
    ]) {
      assert.equal(typeof mod.createIdentityVerifier({ jwksUrl }).verify, "function");
    }
  });

  test("a verifier over the real fetch reads a loopback key set and refuses its redirect", async () => {
    const server = await startServer((request, response) => {
      if (request.url === "/moved") {
        response.writeHead(302, { location: "/.well-known/jwks.json" });
        response.end();
        return;
      }
      json(response, 200, jwks(current));
    });
    try {
      const time = clock(Math.floor(Date.now() / 1000));
      const token = statement(current, claimsFor("machine", { now: time.seconds() }));
      const verifier = mod.createIdentityVerifier({ jwksUrl: `${server.origin}/.well-known/jwks.json`, now: time.now });
      assert.equal((await verifier.verify(requestWith(token))).caller_kind, "machine");
      assert.equal(server.requests[0].headers.accept, "application/json");
      const moved = mod.createIdentityVerifier({ jwksUrl: `${server.origin}/moved`, now: time.now });
      await rejectsWith(assert, moved.verify(requestWith(token)), "IDENTITY_JWKS_UNAVAILABLE");
      assert.equal(server.requests.length, 2);
    } finally {
      await server.close();
    }
  });
});

describe("VopError", () => {
  test("carries its name, code, message and details", () => {
    const plain = new mod.VopError("SOME_CODE", "Something happened.");
    assert.ok(plain instanceof Error);
    assert.equal(plain.name, "VopError");
    assert.equal(plain.code, "SOME_CODE");
    assert.equal(plain.message, "Something happened.");
    assert.deepEqual(plain.details, {});
    assert.equal(String(plain), "VopError: Something happened.");
    assert.match(plain.stack, /^VopError: Something happened\./);
    assert.deepEqual(new mod.VopError("X", "y", { limit: 3 }).details, { limit: 3 });
  });
});
