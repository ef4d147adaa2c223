// The module type-checks under a strict compiler configuration, as vop authors may run it, and
// its exported types hold for code written against them (fixtures/consumer.ts).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

const here = dirname(fileURLToPath(import.meta.url));
const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");

test("the module and a vop written against it type-check", () => {
  const run = spawnSync(process.execPath, [tsc, "-p", join(here, "tsconfig.json"), "--pretty", "false"], {
    encoding: "utf8",
  });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
});
