// The pure helpers of the workspace's browser scripts, loaded under Node.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const assets = path.join(__dirname, "..", "..", "..", "src", "ui", "assets");
const ui = require(path.join(assets, "ui.js"));
const triggers = require(path.join(assets, "triggers.js"));

test("source text survives base64 round trips byte for byte", () => {
  for (const text of ["", "plain", "\uFEFFwith a byte-order mark\r\n", "é 漢字 🙂\r\nz"]) {
    assert.equal(ui.decodeSource(ui.encodeSource(text)), text);
  }
  // The mark is kept as text, not swallowed by the decoder.
  assert.equal(ui.decodeSource(Buffer.from("\uFEFFa").toString("base64")), "\uFEFFa");
  assert.equal(ui.encodeSource("é"), Buffer.from("é").toString("base64"));
});

test("a saved file keeps its line endings unless they were mixed", () => {
  const cases = [
    // saved, editor value, sent, mixed
    ["a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n", false], // untouched CR LF file: exact bytes
    ["a\r\nb\r\n", "a\nb\nc\n", "a\r\nb\r\nc\r\n", false], // edited: keeps CR LF
    ["a\rb", "a\nb\nc", "a\rb\rc", false], // lone CR style kept
    ["a\nb", "a\nbc", "a\nbc", false],
    ["a\r\nb\nc", "a\nb\nc", "a\r\nb\nc", false], // untouched mixed file is left alone
    ["a\r\nb\nc", "a\nb\nc!", "a\nb\nc!", true], // edited mixed file is normalised
    ["one line", "one\nline", "one\nline", false], // no endings: sent as typed
  ];
  for (const [saved, value, sent, mixed] of cases) {
    assert.deepEqual(ui.textForSave(saved, value), { content: sent, mixed }, JSON.stringify(saved));
  }
});

test("pane fragments accept the keys and their legacy forms only", () => {
  const cases = [["#audience", "audience"], ["#runs-pane", "runs"], ["log", "log"],
                 ["#%73tore", "store"], ["#nope", null], ["#-pane", null], ["", null],
                 ["#%E0", null], ["#log-pane-pane", null]];
  for (const [hash, key] of cases) assert.equal(ui.paneFromHash(hash), key, hash);
});

test("only an exact source link names a source", () => {
  const org = "0b4c1c2e-1111-4a4a-8b8b-0123456789ab";
  const vop = "9f9f9f9f-2222-4b4b-9c9c-ba9876543210";
  const good = `https://other.example.test/v1/source/${org}/${vop}`;
  assert.equal(ui.sourcePathFromLink(good), `/v1/source/${org}/${vop}`);
  assert.equal(ui.sourcePathFromLink("  " + good + " "), `/v1/source/${org}/${vop}`);
  for (const bad of [good.toUpperCase().replace("HTTPS://OTHER.EXAMPLE.TEST", "https://h"),
                     good + "/", good + "/extra", good + "?x=1", "/v1/source/" + org + "/" + vop,
                     "not a link", `https://h/v1/source/${org}/${vop.slice(1)}`,
                     `https://h/v1/sources/${org}/${vop}`]) {
    assert.equal(ui.sourcePathFromLink(bad), null, bad);
  }
});

test("a failed reply keeps its status, code, details and message", () => {
  assert.equal(ui.apiFailure(201, {}), null);
  const f = ui.apiFailure(409, { error: { code: "VERSION_CONFLICT", message: "Newer.", details: { a: 1 } } });
  assert.deepEqual([f.message, f.status, f.code, f.details], ["Newer.", 409, "VERSION_CONFLICT", { a: 1 }]);
  for (const body of [null, [], { error: "x" }, { error: { message: "" } }]) {
    assert.equal(ui.apiFailure(500, body).message, "The operation could not be completed.");
  }
});

test("a version's files are read from the service's path-to-text object in its order", () => {
  // The service writes a version's files as one JSON object, not a list.
  assert.deepEqual(ui.versionFiles({ "a.ts": "A\r\n", "main.ts": "", "z/b.ts": "<b>" }),
                   [{ path: "a.ts", content: "A\r\n" }, { path: "main.ts", content: "" },
                    { path: "z/b.ts", content: "<b>" }]);
  for (const odd of [undefined, null, "main.ts", [{ path: "a.ts", content: "x" }]]) {
    assert.deepEqual(ui.versionFiles(odd), []);
  }
});

test("a reviewed merge answers the main file apart from the files", () => {
  const conflicts = [{ path: "a.ts" }, { path: "@main_file" }, { path: "b.ts" }];
  const fields = [{ text: "A", deleted: false }, { text: "  main.ts \n", deleted: false },
                  { text: "ignored", deleted: true }];
  assert.deepEqual(ui.reviewAnswer(conflicts, fields),
                   { resolutions: { "a.ts": "A", "b.ts": null }, resolved_main_file: "main.ts" });
  assert.deepEqual(ui.reviewAnswer([], []), { resolutions: {}, resolved_main_file: null });
});

test("screen texts built from parts", () => {
  assert.equal(ui.branchPreviewAddress("feat--x", "acme", "apps.test"), "https://feat--x.acme.apps.test");
  assert.match(ui.remixQuestion("copy", true), /secret names, plus database rows you can read\. /);
  assert.match(ui.remixQuestion("copy", false), /secret names; no rows\. /);
  assert.deepEqual(ui.invitedLines(" a@x.test \n\n b@x.test\n  "), ["a@x.test", "b@x.test"]);
});

test("trigger refusals carry the limit sentence", () => {
  assert.equal(triggers.triggerError(undefined), "TRIGGER_ERROR: The trigger action failed.");
  assert.equal(triggers.triggerError({ code: "X", message: "No." }), "X: No.");
  assert.equal(
    triggers.triggerError({ code: "LIMIT", message: "Too often.",
                            details: { limit: "interval", current: 5, minimum: 60, action: "Slow down." } }),
    "LIMIT: Too often. interval: current 5, minimum 60. Slow down.");
  assert.equal(
    triggers.triggerError({ code: "LIMIT", message: "Too many.",
                            details: { limit: "schedules", current: 11, maximum: 10 } }),
    "LIMIT: Too many. schedules: current 11, maximum 10. ");
});

test("trigger texts", () => {
  assert.equal(triggers.scheduleLine({ enabled: true, interval_seconds: 60 }), "Active · every 60 seconds");
  assert.equal(triggers.scheduleLine({ enabled: false, cron: "0 * * * *" }), "Paused · 0 * * * * UTC");
  assert.equal(triggers.scheduleLine({ enabled: true }), "Active");
  assert.equal(triggers.runNowReceipt({ status: "failed", reason: { code: "E", message: "m" } }), "failed: E — m");
  assert.equal(triggers.runNowReceipt({ status: "succeeded" }), "Run completed.");
  const sentence = triggers.schemeSentence({ signed_message: "ts\nbody", signature_header: "x-sig",
                                             signature_format: "hex", tolerance_seconds: 300 }, 60);
  assert.equal(sentence, "Sign with the secret itself. Message: ts\\nbody. Header: x-sig: hex. A request " +
               "signed more than 300 seconds away from our clock is refused as stale. This vop serves " +
               "up to 60 endpoint requests a minute.");
  assert.deepEqual(triggers.triggerBody("schedule", { file_path: "a.ts", cadence: "cron", cron: "* * * * *" }),
                   { kind: "schedule", file_path: "a.ts", cron: "* * * * *" });
  assert.deepEqual(triggers.triggerBody("schedule", { file_path: "a.ts", cadence: "interval", interval_seconds: "90" }),
                   { kind: "schedule", file_path: "a.ts", interval_seconds: 90 });
  assert.deepEqual(triggers.triggerBody("inbox", { file_path: "", cadence: "cron" }), { kind: "inbox", file_path: "" });
});
