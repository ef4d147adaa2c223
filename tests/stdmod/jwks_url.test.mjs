// VOPS_JWKS_URL follows the host the module was imported from.
import assert from "node:assert/strict";
import { register } from "node:module";
import { test } from "node:test";

import { javascript, loadModule } from "./support.mjs";

register("./fixtures/served_from.mjs", import.meta.url, { data: { source: javascript } });

test("the key set is read from the host that served the module", async () => {
  const cases = [
    ["https://vops.acme-corp.example/std/v1/mod.ts", "https://vops.acme-corp.example/.well-known/jwks.json"],
    ["https://control.example:8443/std/v1/mod.ts?v=1#x", "https://control.example:8443/.well-known/jwks.json"],
    ["https://user:pw@control.example/std/v1/mod.ts", "https://control.example/.well-known/jwks.json"],
    ["http://127.0.0.1:4770/std/v1/mod.ts", "http://127.0.0.1:4770/.well-known/jwks.json"],
    ["http://localhost:4770/std/v1/mod.ts", "http://localhost:4770/.well-known/jwks.json"],
    // Plain HTTP elsewhere is no trustworthy origin for keys: the built-in control host instead.
    ["http://control.example/std/v1/mod.ts", "https://vops.brevant.com/.well-known/jwks.json"],
  ];
  for (const [from, expected] of cases) {
    const mod = await import(from);
    assert.equal(mod.VOPS_JWKS_URL, expected, from);
    assert.equal(typeof mod.identity.verify, "function");
  }
});

test("a module not loaded over the network uses the built-in control host", async () => {
  const mod = await loadModule();
  assert.equal(mod.VOPS_JWKS_URL, "https://vops.brevant.com/.well-known/jwks.json");
});
