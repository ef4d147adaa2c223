// The module against the service's own key: the public JWK that `brevant-vops identity
// public-jwk` prints verifies statements signed with the same private key in the service's form.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { claimsFor, clock, keySetFetch, loadModule, makeKey, requestWith, sourceDir, statement } from "./support.mjs";

const binary = join(process.env.BREVANT_BINARY_DIR ?? join(sourceDir, "build"), "brevant-vops");

// Until the identity command is part of the build, there is nothing of the service to test here.
function identityCommand() {
  if (!existsSync(binary)) return `no binary at ${binary}`;
  const help = spawnSync(binary, ["--help"], { encoding: "utf8" });
  return /\bidentity\b/.test(`${help.stdout}${help.stderr}`) ? false : "this build has no identity command";
}

test("the key set of `brevant-vops identity public-jwk` verifies the service's statements", { skip: identityCommand() }, async () => {
  const key = makeKey();
  const folder = mkdtempSync(join(tmpdir(), "stdmod-identity-"));
  try {
    for (const [name, type] of [["pkcs8.pem", "pkcs8"], ["pkcs1.pem", "pkcs1"]]) {
      const path = join(folder, name);
      writeFileSync(path, key.privateKey.export({ type, format: "pem" }), { mode: 0o600 });
      const { VOPS_IDENTITY_PREVIOUS_PUBLIC_JWK_PATH, ...inherited } = process.env;
      const run = spawnSync(binary, ["identity", "public-jwk"], {
        encoding: "utf8",
        env: { ...inherited, VOPS_IDENTITY_PRIV_KEY_PATH: path },
      });
      assert.equal(run.status, 0, run.stderr);
      const jwk = JSON.parse(run.stdout);
      // Same members, same minimal encodings of n and e, same key id derivation.
      assert.deepEqual(jwk, key.jwk);

      const mod = await loadModule();
      const endpoint = keySetFetch({ keys: [jwk] });
      const time = clock();
      const verifier = mod.createIdentityVerifier({ fetch: endpoint.fetch, now: time.now });
      for (const kind of ["member", "machine", "colleague", "anonymous"]) {
        const claims = claimsFor(kind);
        assert.deepEqual(await verifier.verify(requestWith(statement(key, claims))), claims);
      }
      assert.equal(endpoint.calls[0].url, mod.VOPS_JWKS_URL);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
