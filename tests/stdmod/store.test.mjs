// The store client and the placeholders, against a loopback HTTP server standing in for the
// service's per-vop store routes.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { json, loadModule, rejectsWith, startServer } from "./support.mjs";

const mod = await loadModule();
const VOP_PATH = "/v1/vops/0b6a3c8e-2d4f-4a1b-9c7e-5f3d2a1b0c9e";
const TOKEN = "vst1_c2VjcmV0LXRva2Vu";

let server;
let environment;
let client;

before(async () => {
  server = await startServer(() => {});
});
after(() => server.close());

beforeEach(() => {
  server.requests.length = 0;
  server.handler = (_request, response) => json(response, 200, {});
  environment = { VOP_STORE_URL: `${server.origin}${VOP_PATH}`, VOP_STORE_TOKEN: TOKEN };
  client = mod.createVopClient({ readEnv: (name) => environment[name], fetch: (url, init) => fetch(url, init) });
});

describe("store operations", () => {
  test("db.query posts the statement and its parameters and returns the reply", async () => {
    const reply = { rows: [{ id: 1, name: "ada" }], row_count: 1 };
    server.handler = (_request, response) => json(response, 200, reply);
    assert.deepEqual(await client.db.query("select id, name from people where id = $1", [1]), reply);
    assert.deepEqual(await client.db.query("select 1"), reply);
    const [withParams, withoutParams] = server.requests;
    assert.equal(withParams.method, "POST");
    assert.equal(withParams.url, `${VOP_PATH}/db/query`);
    assert.equal(withParams.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(withParams.headers["content-type"], "application/json");
    assert.deepEqual(JSON.parse(withParams.body), { sql: "select id, name from people where id = $1", params: [1] });
    assert.deepEqual(JSON.parse(withoutParams.body), { sql: "select 1", params: [] });
  });

  test("files.put sends the key URI-component encoded, the value and its content type", async () => {
    server.handler = (_request, response) => response.writeHead(204).end();
    const cases = [
      ["reports/2024/q1.csv", "a,b\n", "text/csv", "reports%2F2024%2Fq1.csv"],
      ["what?&x=1#frag", new Uint8Array([0, 255, 7]), undefined, "what%3F%26x%3D1%23frag"],
      ["naïve name", new Blob(["blob body"]), "text/plain", "na%C3%AFve%20name"],
      ["stream", new ReadableStream({ start: (c) => (c.enqueue(new TextEncoder().encode("streamed")), c.close()) }), undefined, "stream"],
    ];
    for (const [key, value, type, encoded] of cases) {
      assert.equal(await client.files.put(key, value, type), undefined);
      const seen = server.requests.at(-1);
      assert.equal(seen.method, "PUT");
      assert.equal(seen.url, `${VOP_PATH}/store/files/object?key=${encoded}`);
      assert.equal(seen.headers["content-type"], type ?? "application/octet-stream");
      assert.equal(seen.headers.authorization, `Bearer ${TOKEN}`);
    }
    const bodies = server.requests.map((r) => r.body);
    assert.equal(bodies[0].toString(), "a,b\n");
    assert.deepEqual([...bodies[1]], [0, 255, 7]);
    assert.equal(bodies[2].toString(), "blob body");
    assert.equal(bodies[3].toString(), "streamed");
  });

  test("files.get answers the raw response; list answers the files member; delete answers nothing", async () => {
    const listing = [{ key: "a.txt", size: 3, last_modified: "2026-01-02T03:04:05Z", etag: "\"e1\"" }];
    server.handler = (request, response) => {
      if (request.method === "GET" && request.url.startsWith(`${VOP_PATH}/store/files/object`)) {
        response.writeHead(200, { "content-type": "text/plain" }).end("abc");
      } else if (request.method === "GET") {
        json(response, 200, { files: listing, truncated: false });
      } else {
        response.writeHead(204).end();
      }
    };
    const object = await client.files.get("dir/a.txt");
    assert.ok(object instanceof Response);
    assert.equal(object.headers.get("content-type"), "text/plain");
    assert.equal(await object.text(), "abc");
    assert.deepEqual(await client.files.list(), listing);
    assert.equal(await client.files.delete("dir/a.txt"), undefined);
    assert.deepEqual(
      server.requests.map((r) => `${r.method} ${r.url}`),
      [
        `GET ${VOP_PATH}/store/files/object?key=dir%2Fa.txt`,
        `GET ${VOP_PATH}/store/files`,
        `DELETE ${VOP_PATH}/store/files/object?key=dir%2Fa.txt`,
      ],
    );
  });

  test("the address and credential are read on every call", async () => {
    await client.files.list().catch(() => {});
    environment.VOP_STORE_URL = `${server.origin}/v1/vops/elsewhere`;
    environment.VOP_STORE_TOKEN = "vst1_rotated";
    await client.files.list().catch(() => {});
    assert.deepEqual(
      server.requests.map((r) => [r.url, r.headers.authorization]),
      [
        [`${VOP_PATH}/store/files`, `Bearer ${TOKEN}`],
        ["/v1/vops/elsewhere/store/files", "Bearer vst1_rotated"],
      ],
    );
  });

  test("a successful reply that is not JSON surfaces the platform's own parse error", async () => {
    server.handler = (_request, response) => response.writeHead(200).end("<html>");
    await assert.rejects(client.db.query("select 1"), SyntaxError);
  });
});

describe("store refusals", () => {
  test("the service's error envelope reaches vop code intact", async () => {
    const error = { code: "DB_QUERY_FAILED", message: "The statement failed.", details: { sqlstate: "42P01" } };
    server.handler = (_request, response) => json(response, 400, { error });
    await assert.rejects(client.db.query("select * from missing"), (thrown) => {
      assert.ok(thrown instanceof mod.VopError);
      assert.deepEqual({ code: thrown.code, message: thrown.message, details: thrown.details }, error);
      return true;
    });
  });

  const cases = [
    ["an HTML body", 502, "<html>Bad gateway</html>", "VOP_STORE_FAILED", "The store returned an invalid error response.", {}],
    ["an empty body", 500, "", "VOP_STORE_FAILED", "The store returned an invalid error response.", {}],
    ["JSON without an error member", 403, "{}", "VOP_STORE_FAILED", "The store refused this operation.", {}],
    ["JSON null", 409, "null", "VOP_STORE_FAILED", "The store refused this operation.", {}],
    ["an error with a code only", 429, '{"error":{"code":"RATE_LIMITED"}}', "RATE_LIMITED", "The store refused this operation.", {}],
    ["an error whose members have other types", 500, '{"error":{"code":5,"message":[],"details":"x"}}', "VOP_STORE_FAILED", "The store refused this operation.", {}],
    ["a redirect", 302, "", "VOP_STORE_UNREACHABLE", "The vop's store service could not be reached.", {}],
  ];
  for (const [name, status, body, code, message, details] of cases) {
    test(`${name} (status ${status})`, async () => {
      server.handler = (_request, response) => {
        response.writeHead(status, status === 302 ? { location: "/elsewhere" } : {});
        response.end(body);
      };
      await assert.rejects(client.files.delete("k"), (thrown) => {
        assert.equal(thrown.name, "VopError");
        assert.deepEqual({ code: thrown.code, message: thrown.message, details: thrown.details }, { code, message, details });
        return true;
      });
      assert.equal(server.requests.length, 1);
    });
  }

  test("a store that cannot be reached", async () => {
    const closed = await startServer(() => {});
    await closed.close();
    environment.VOP_STORE_URL = `${closed.origin}${VOP_PATH}`;
    await rejectsWith(assert, client.files.list(), "VOP_STORE_UNREACHABLE", "The vop's store service could not be reached.");
  });
});

describe("the store environment", () => {
  const notCapable = (name) => {
    const error = new Error(`Requires env access to "${name}"`);
    error.name = "NotCapable";
    return error;
  };
  const denied = () => Object.assign(new Error("denied"), { name: "PermissionDenied" });
  const cases = [
    ["no token", { VOP_STORE_URL: "https://control.vops.example/v1/vops/x" }],
    ["no address", { VOP_STORE_TOKEN: TOKEN }],
    ["an empty token", { VOP_STORE_URL: "https://control.vops.example/v1/vops/x", VOP_STORE_TOKEN: "" }],
    ["a reader that is not capable", (name) => { throw notCapable(name); }],
    ["a reader that is denied the token", (name) => { if (name === "VOP_STORE_TOKEN") throw denied(); return "https://x.example"; }],
  ];
  for (const [name, source] of cases) {
    test(`${name} is VOP_STORE_NOT_CONFIGURED and sends nothing`, async () => {
      let fetched = 0;
      const readEnv = typeof source === "function" ? source : (key) => source[key];
      const unconfigured = mod.createVopClient({ readEnv, fetch: async () => (fetched++, new Response("{}")) });
      for (const call of [() => unconfigured.db.query("select 1"), () => unconfigured.files.put("k", "v"), () => unconfigured.files.get("k")]) {
        await rejectsWith(assert, call(), "VOP_STORE_NOT_CONFIGURED", "The platform has not supplied this vop's store environment.");
      }
      assert.equal(fetched, 0);
    });
  }

  test("any other failure of the reader propagates as it is", async () => {
    const failure = new RangeError("reader broke");
    const broken = mod.createVopClient({ readEnv: () => { throw failure; }, fetch });
    await assert.rejects(broken.files.list(), (thrown) => thrown === failure);
  });

  test("env.get answers the value or undefined", async () => {
    environment.API_KEY = "k-1";
    assert.equal(await client.env.get("API_KEY"), "k-1");
    assert.equal(await client.env.get("MISSING"), undefined);
  });
});

describe("placeholders", () => {
  test("email.send and ai.complete always refuse, without a request", async () => {
    let fetched = 0;
    const offline = mod.createVopClient({ readEnv: (n) => environment[n], fetch: async () => (fetched++, new Response("{}")) });
    await assert.rejects(offline.email.send({ to: ["a@acme.example"], subject: "Hi", text: "Hello" }), (e) => {
      assert.equal(e.name, "VopError");
      assert.equal(e.code, "NOT_YET_AVAILABLE");
      assert.equal(e.message, "Email sending is not available yet.");
      assert.deepEqual(e.details, { feature: "email.send", item: "ITEM-8" });
      return true;
    });
    await assert.rejects(offline.ai.complete({ prompt: "Summarise", model: "small" }), (e) => {
      assert.equal(e.code, "NOT_YET_AVAILABLE");
      assert.equal(e.message, "AI completion and allowance enforcement are not available yet.");
      assert.deepEqual(e.details, { feature: "ai.complete", item: "ITEM-15", spent: 0 });
      return true;
    });
    assert.equal(fetched, 0);
  });

  test("the client's members are frozen", () => {
    for (const member of ["env", "db", "files", "email", "ai"]) assert.ok(Object.isFrozen(client[member]), member);
  });
});

describe("the module's own clients", () => {
  test("read the runtime's global env and use the global fetch", async () => {
    const fresh = await loadModule();
    const saved = globalThis.env;
    try {
      delete globalThis.env;
      const unavailable = "This module needs the vop runtime's environment reader.";
      await rejectsWith(assert, fresh.db.query("select 1"), "VOP_ENV_UNAVAILABLE", unavailable);
      await rejectsWith(assert, fresh.env.get("API_KEY"), "VOP_ENV_UNAVAILABLE", unavailable);
      assert.equal(server.requests.length, 0);

      const reads = [];
      globalThis.env = {
        get(name) {
          reads.push(name);
          return { ...environment, API_KEY: "k-2" }[name];
        },
      };
      server.handler = (_request, response) => json(response, 200, { files: [] });
      assert.deepEqual(await fresh.files.list(), []);
      assert.equal(await fresh.env.get("API_KEY"), "k-2");
      assert.deepEqual(reads, ["VOP_STORE_URL", "VOP_STORE_TOKEN", "API_KEY"]);
      assert.equal(server.requests[0].headers.authorization, `Bearer ${TOKEN}`);
    } finally {
      if (saved === undefined) delete globalThis.env;
      else globalThis.env = saved;
    }
  });

  test("the module-level verifier is frozen", async () => {
    const fresh = await loadModule();
    assert.ok(Object.isFrozen(fresh.identity));
    assert.equal(typeof fresh.identity.verify, "function");
  });
});
