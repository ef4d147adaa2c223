// A member using the workspace in Chromium against the real service, supervisor and Deno. One
// browser and one page walk the steps in order; a failed step keeps a screenshot and the page's
// console under <build>/browser-failures/.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, existsSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import * as services from "./services.mjs";

const chromiumBinary = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => existsSync(p));
const failures = path.join(process.env.BREVANT_BINARY_DIR || ".", "browser-failures");

describe("the workspace in a browser", { skip: chromiumBinary ? false : "chromium is not installed (scripts/deps.sh)" }, () => {
  let stack;
  let browser;
  let context;
  let page;
  const consoleLines = [];
  const requests = [];
  const workspace = "https://acme.org.localhost/ui/vops";

  before(async () => {
    stack = await services.start();
    const args = [`--host-resolver-rules=MAP *.localhost 127.0.0.1:${stack.frontPort}`];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args });
    context = await browser.newContext({ ignoreHTTPSErrors: true });
    page = await context.newPage();
    page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
    page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
    page.on("request", (r) => requests.push(`${r.method()} ${r.url()}`));
  });

  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  // Runs one step; on failure keeps what the member saw, then fails.
  async function step(name, body) {
    try {
      await body();
    } catch (error) {
      mkdirSync(failures, { recursive: true });
      const stem = path.join(failures, name.replace(/[^a-z0-9]+/gi, "-"));
      try { await page.screenshot({ path: stem + ".png", fullPage: true }); } catch { /* */ }
      writeFileSync(stem + ".console.txt", consoleLines.join("\n") + "\n\nrequests:\n" +
                    requests.join("\n") + "\n\nservice log:\n" + (stack ? stack.log() : ""));
      error.message += `\n(screenshot and console kept at ${stem}.*)`;
      throw error;
    }
  }

  it("refuses a visitor without a session, then lets a signed-in member in", () => step("sign-in", async () => {
    const refused = await page.goto(workspace);
    assert.equal(refused.status(), 401);
    // Signed in the way the platform leaves a member: its session cookie on the organisation host.
    await context.addCookies([{ name: "brevant_auth.session_token", value: services.session,
                                domain: "acme.org.localhost", path: "/", secure: true }]);
    const list = await page.goto(workspace);
    assert.equal(list.status(), 200);
    await page.locator("main#workspace.vop-list").waitFor();
    // The page's scripts all loaded: no fallback note about the header, dock, htmx or editor.
    assert.equal(await page.locator("#ui-error").textContent(), "");
    assert.equal(await page.evaluate(() => typeof window.htmx), "object");
  }));

  it("refuses a pasted link that is not a source link without asking the service", () => step("remix-link", async () => {
    await page.goto(workspace);
    const before = requests.length;
    await page.fill("#remix-shared-form input[name=source]",
                    "https://acme.org.localhost/v1/source/not-a-vop/ALSO-NOT/");
    await page.fill("#remix-shared-form input[name=name]", "copy");
    await page.click("#remix-shared-form button[type=submit]");
    await page.locator("#ui-error", { hasText: "Paste a vop source link from Read / copy source link." }).waitFor();
    assert.deepEqual(requests.slice(before), []);
  }));

  it("creates a vop from the list over HTTPS with the cookie session", () => step("create", async () => {
    await page.goto(workspace);
    // The browser itself holds back a name the service would refuse.
    await page.fill("#new-vop-name", "Not-a-name-");
    assert.equal(await page.locator("#new-vop-name").evaluate((input) => input.validity.patternMismatch), true);
    await page.fill("#new-vop-name", "hello");
    await page.click("#new-vop-form button[type=submit]");
    const created = page.locator("main#workspace.vop-screen");
    await created.waitFor();
    assert.match(await created.locator("h1").textContent(), /hello/);
    assert.match(await created.locator("#born-token #token-value").inputValue(), /\S/);
    await page.goto(workspace);
    const row = page.locator("[data-lineage-vop]", { hasText: "hello" });
    await row.waitFor();
  }));

  it("signs in to the vop's address through the platform and shows its answer", () => step("address", async () => {
    const address = "https://hello.acme.vops.localhost/";
    const reply = await page.goto(address);
    assert.equal(reply.status(), 200, await reply.text());
    assert.equal(new URL(page.url()).host, "hello.acme.vops.localhost");
    assert.match(await page.locator("body").textContent(), /\S/);
  }));

  // ---- The vop screen -------------------------------------------------------------------------

  // Vop code whose page answers `answer` and which prints one line per visit or run.
  function answering(answer) {
    return "export default function handler(request: Request): Response {\n" +
      "  console.log(\"browser-marker \" + new URL(request.url).pathname);\n" +
      `  return new Response("<!doctype html><title>t</title><p id=answer>${answer}</p>", {\n` +
      "    headers: { \"content-type\": \"text/html; charset=utf-8\" },\n  });\n}\n";
  }

  async function openScreen(name) {
    await page.goto(`${workspace}/${name}`);
    await page.locator("main#workspace.vop-screen").waitFor();
    // The script has mounted the editors once this reads so.
    await page.locator("#editor-mode", { hasText: "CodeMirror 6" }).waitFor();
  }

  const screenAttr = (name) => page.locator("main#workspace").getAttribute(name);

  // Replaces a file's whole text the way a person would: its tab, the editor, select all, type.
  async function typeInto(path, text) {
    // While a file operation runs the editors are read-only, as a person would see.
    await page.locator("#save-form:not([aria-busy])").waitFor();
    await page.locator(`.file-tabs [role=tab][title="${path}"]`).click();
    const editor = page.locator(".file-panel:not([hidden]) .cm-content");
    await editor.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.insertText(text);
    await page.locator("#save-status", { hasText: "Unsaved changes" }).waitFor();
  }

  // Clicks Save and resolves with the request the script sent, once the screen says it saved.
  async function saveAll() {
    const sent = page.waitForRequest((r) => r.method() === "PUT" && /\/files$/.test(r.url()));
    await page.locator("#save-form button[type=submit]").click();
    const request = await sent;
    await page.locator("#save-status", { hasText: /^Saved · v\d+$/ }).waitFor();
    return request;
  }

  // Answers the one modal dialog once it shows `title`; resolves with its message.
  async function answerDialog(title, button) {
    const box = page.locator("#action-dialog[open]");
    await box.locator("#dialog-title", { hasText: title }).waitFor();
    const message = await box.locator("#dialog-message").textContent();
    await box.locator("#dialog-actions").getByRole("button", { name: button, exact: true }).click();
    await page.locator("#action-dialog[open]").waitFor({ state: "detached" });
    return message;
  }

  // The next document a frame of the page gets from `host` that is not a redirect.
  function frameVisit(host) {
    return page.waitForResponse((r) => r.request().resourceType() === "document" &&
                                       r.frame() !== page.mainFrame() && new URL(r.url()).host === host &&
                                       (r.status() < 300 || r.status() >= 400));
  }

  const preview = () => page.frameLocator("#rendered-app");

  it("edits a file and saves every file at once against the displayed version", () => step("save", async () => {
    await openScreen("hello");
    // A second file, never opened, with CR LF endings: it must go back exactly as saved.
    const vop = await screenAttr("data-vop");
    const helper = "export const helper = 1;\r\n// saved elsewhere\r\n";
    const [status] = await services.api(stack, "PUT", `/v1/orgs/${services.org}/vops/${vop}/files`, {
      base_version_id: await screenAttr("data-version"), main_file: "main.ts",
      files: [{ path: "main.ts", content: await page.locator("textarea[data-path='main.ts']").inputValue() },
              { path: "helper.ts", content: helper }],
    });
    assert.equal(status, 200);
    await openScreen("hello");
    const base = await screenAttr("data-version");
    await typeInto("main.ts", answering("Answer from the first edit"));
    const body = (await saveAll()).postDataJSON();
    assert.equal(body.base_version_id, base);
    assert.equal(body.main_file, "main.ts");
    assert.deepEqual(body.files.map((f) => f.path).sort(), ["helper.ts", "main.ts"]);
    assert.equal(body.files.find((f) => f.path === "helper.ts").content, helper);
    assert.equal(body.files.find((f) => f.path === "main.ts").content, answering("Answer from the first edit"));
    assert.equal(await page.locator("#save-status").textContent(), "Saved · v3");
    assert.notEqual(await screenAttr("data-version"), base);
    await page.locator("#tab-versions").click();
    const newest = page.locator("#versions-list .version-row").first();
    await newest.locator("strong", { hasText: /^v3$/ }).waitFor();
    assert.match(await newest.textContent(), /Current/);
  }));

  // A private vop's preview cannot sign in inside the frame (the workspace and the vop are
  // different sites, and the vop's session cookie is SameSite=Lax), so the member opens it to
  // everyone first, as the Audience pane offers.
  it("opens the vop to everyone and sees its answer in the preview", () => step("preview", async () => {
    await page.locator("#tab-audience").click();
    await page.locator("#audience-choice").selectOption("public");
    const answered = frameVisit("hello.acme.vops.localhost");
    await page.locator("#audience-form button[type=submit]").click();
    await answerDialog("Make this vop public?", "Make public");
    assert.equal((await answered).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from the first edit" }).waitFor();
    await page.locator("#current-audience", { hasText: "public" }).waitFor();
    await page.locator("#preview-status", { hasText: "Frame loaded" }).waitFor();
  }));

  const host = "hello.acme.vops.localhost";
  const frameDocument = (r) => r.resourceType() === "document" && r.frame() !== page.mainFrame() &&
                               new URL(r.url()).host === host;

  it("shows the newest save in the preview even while the one before still loads", () => step("preview-reload", async () => {
    // The frame's load after the first save is held back until the second save has refreshed it.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let seen;
    const first = new Promise((resolve) => { seen = resolve; });
    await page.route(`https://${host}/`, async (route) => {
      seen();
      await held;
      try { await route.continue(); } catch { /* that load was given up */ }
    }, { times: 1 });
    await typeInto("main.ts", answering("Answer while loading"));
    await saveAll();
    await first;
    const again = page.waitForRequest(frameDocument);
    await typeInto("main.ts", answering("Answer from the first edit"));
    await saveAll();
    try {
      await again;
    } finally {
      release();
    }
    await preview().locator("#answer", { hasText: "Answer from the first edit" }).waitFor();
  }));

  it("says so when the history cannot refresh after a save, and keeps the save", () => step("history-refresh", async () => {
    await openScreen("hello");
    // One refused refresh; the receipt's own sentence must not be mistaken for success.
    await page.route(/\/ui\/vops\/hello\/versions\?/, (route) => route.fulfill({
      status: 503, contentType: "text/html; charset=utf-8",
      body: '<section class="error-receipt" data-error-message="History is resting."></section>',
    }), { times: 1 });
    const sequence = Number((await page.locator("#save-status").textContent()).match(/\d+$/)[0]);
    await typeInto("main.ts", answering("Answer from the second edit"));
    await page.locator("#save-form button[type=submit]").click();
    const message = await answerDialog("Could not complete the operation", "Close");
    assert.equal(message, "Version history could not refresh. Your editor and saved files remain available.");
    assert.equal(await page.locator("#save-status").textContent(), `Saved · v${sequence + 1}`);
    assert.equal(await page.locator("#ui-error").textContent(), message);
  }));


  it("attaches a schedule, runs it now, pauses it and removes it", () => step("triggers", async () => {
    await page.locator("#tab-triggers").click();
    const list = page.locator("#trigger-list");
    await list.locator(".trigger-row", { hasText: "main.ts · request" }).waitFor();
    const form = page.locator("#attach-schedule");
    await form.locator("select[name=file_path]").selectOption("main.ts");
    await form.locator("input[name=interval_seconds]").fill("900");
    await form.locator("button[type=submit]").click();
    await page.locator("#trigger-status", { hasText: "Trigger attached to the saved file." }).waitFor();
    const row = list.locator(".trigger-row", { hasText: "main.ts · schedule" });
    await row.getByText("Active · every 900 seconds").waitFor();
    await row.getByRole("button", { name: "Run now" }).click();
    await page.locator("#trigger-status", { hasText: "Run completed." }).waitFor();
    await page.locator("#trigger-runs li", { hasText: "main.ts" }).first().waitFor();
    await row.getByRole("button", { name: "Pause" }).click();
    await page.locator("#trigger-status", { hasText: "Trigger paused." }).waitFor();
    await row.getByText("Paused · every 900 seconds").waitFor();
    await row.getByRole("button", { name: "Remove" }).click();
    await page.locator("#trigger-status", { hasText: "Trigger removed. Its run receipts are kept." }).waitFor();
    await row.waitFor({ state: "detached" });
  }));

  it("reads the vop's console in the live log and in the log of the run started by hand", () => step("logs", async () => {
    await page.locator("#tab-log").click();
    // A visit of the preview and the run started by hand each printed a line.
    await page.locator("#log-lines li pre", { hasText: /^browser-marker \/$/ }).first().waitFor();
    await page.locator("#log-lines li pre", { hasText: /^browser-marker \/main\.ts$/ }).first().waitFor();
    await page.locator("#tab-runs").click();
    await page.locator("#reload-runs").click();
    const run = page.locator("#run-rows .run-row", { hasText: "schedule" }).first();
    await run.getByRole("button", { name: "Show this run’s log" }).click();
    const shown = page.locator(`#run-log .run-log-lines[data-run="${await run.getAttribute("data-run")}"]`);
    await shown.locator("pre", { hasText: /^browser-marker \/main\.ts$/ }).waitFor();
    // Only this run's lines: the visits' lines stay in the live log.
    assert.equal(await shown.locator("pre", { hasText: /^browser-marker \/$/ }).count(), 0);
    const count = await shown.locator("li").count();
    assert.equal(await page.locator("#run-log .run-log-head .meta").textContent(),
                 `${count} line${count === 1 ? "" : "s"} from this run.`);
  }));

  it("switches the vop off, which its address then refuses, and on again", () => step("switch", async () => {
    const reason = "Checking the switch from the browser suite";
    await page.locator("#disable-vop summary").click();
    await page.locator("#disable-reason").fill(reason);
    const refused = frameVisit(host);
    await page.locator("#disable-vop button[type=submit]").click();
    await page.locator("#disabled-banner .disabled-reason", { hasText: reason }).waitFor();
    assert.equal((await refused).status(), 403);
    await preview().locator("body", { hasText: reason }).waitFor();
    assert.equal(await page.locator("#disable-vop").count(), 0);
    const served = frameVisit(host);
    await page.locator("#disabled-banner button[type=submit]").click();
    await page.locator("#disable-vop").waitFor();
    assert.equal((await served).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from the second edit" }).waitFor();
    assert.equal(await page.locator("#disabled-banner").count(), 0);
  }));

  it("restores an earlier version as a new one", () => step("restore", async () => {
    await page.locator("#tab-versions").click();
    const before = await screenAttr("data-version");
    const third = page.locator("#versions-list .version-row", { has: page.locator("strong", { hasText: /^v3$/ }) });
    const restored = frameVisit(host);
    await third.getByRole("button", { name: "Restore" }).click();
    assert.equal(await answerDialog("Restore version 3?", "Restore version"),
                 "This creates a new version and keeps the full history. The saved files and rendered app will update.");
    await page.locator("#versions-list .version-row", { hasText: "Restored from" }).first().waitFor();
    assert.notEqual(await screenAttr("data-version"), before);
    assert.equal(await page.locator("textarea[data-path='main.ts']").inputValue(), answering("Answer from the first edit"));
    assert.equal((await restored).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from the first edit" }).waitFor();
  }));

  async function openBranchTools() {
    await page.locator("#tab-versions").click();
    if (!(await page.locator("#branch-tools").evaluate((d) => d.open))) {
      await page.locator("#branch-tools summary").click();
    }
  }

  it("creates a branch, saves on it, and merges it into main with a resolution", () => step("branch", async () => {
    await openBranchTools();
    await page.locator("#new-branch-form input[name=name]").fill("dev");
    await page.locator("#new-branch-form button[type=submit]").click();
    await page.locator("#branch-status", { hasText: "Branch created from the saved snapshot." }).waitFor();
    await page.locator("#branch-choice option[value=dev]").waitFor({ state: "attached" });
    await page.locator("#branch-choice").selectOption("dev");
    await page.locator("main#workspace[data-branch=dev]").waitFor();
    assert.equal(await page.locator("#branch-address").textContent(), "https://hello--dev.acme.vops.localhost");
    await typeInto("main.ts", answering("Answer from dev"));
    const devPreview = frameVisit("hello--dev.acme.vops.localhost");
    assert.match((await saveAll()).url(), /\/branches\/dev\/files$/);
    assert.equal((await devPreview).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from dev" }).waitFor();

    // Main changes the same lines meanwhile, so the merge needs the member's resolution.
    await page.locator("#branch-choice").selectOption("main");
    await page.locator("main#workspace[data-branch=main]").waitFor();
    await typeInto("main.ts", answering("Answer from main"));
    assert.match((await saveAll()).url(), /\/branches\/main\/files$/);
    await page.locator("#merge-source option[value=dev]").waitFor({ state: "attached" });
    await page.locator("#review-merge").click();
    const box = page.locator("#action-dialog[open]");
    await box.locator("#dialog-title", { hasText: "Merge dev into main" }).waitFor();
    assert.equal(await box.locator("#dialog-message").textContent(),
                 "Resolve each file below. Remove the markers, or explicitly delete the file.");
    const field = box.locator("label", { hasText: "Resolve main.ts" }).locator("textarea");
    const markers = await field.inputValue();
    assert.match(markers, /Answer from dev[\s\S]*Answer from main|Answer from main[\s\S]*Answer from dev/);
    await field.fill(answering("Answer from both"));
    const merged = frameVisit(host);
    await box.getByRole("button", { name: "Apply reviewed changes", exact: true }).click();
    assert.equal((await merged).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from both" }).waitFor();
    assert.equal(await page.locator("textarea[data-path='main.ts']").inputValue(), answering("Answer from both"));
    await page.locator("#versions-list .version-row", { hasText: "Current" }).first().waitFor();
  }));

  it("remixes the vop and opens the remix, which answers on its own address", () => step("remix", async () => {
    await openBranchTools();
    await page.locator("#remix-form input[name=name]").fill("hello-copy");
    await page.locator("#remix-form button[type=submit]").click();
    assert.match(await answerDialog("Remix this vop?", "Create remix"), /^Create hello-copy as a private vop/);
    assert.match(await answerDialog("Remix created", "Open remix"),
                 /^hello-copy: Ready\. Your machine token is shown once: \S+\. Copy it before continuing\.$/);
    await page.waitForURL(`${workspace}/hello-copy`);
    await page.locator("main#workspace.vop-screen h1", { hasText: "hello-copy" }).waitFor();
    await page.locator("#remix-lineage a", { hasText: "Remixed from hello" }).waitFor();
    assert.equal(await page.locator("textarea[data-path='main.ts']").inputValue(), answering("Answer from both"));
    // The remix is private: the member opens its address in a tab of its own, signing in on the way.
    const opened = context.waitForEvent("page");
    await page.locator(".vop-address a").click();
    const tab = await opened;
    try {
      await tab.locator("#answer", { hasText: "Answer from both" }).waitFor();
      assert.equal(new URL(tab.url()).host, "hello-copy.acme.vops.localhost");
    } finally {
      await tab.close();
    }
    // The list tells where the remix came from.
    await page.goto(workspace);
    await page.locator("[data-lineage-vop]", { hasText: "hello-copy" })
      .locator("[data-lineage] a", { hasText: "Remixed from hello" }).waitFor();
  }));

  it("proposes the remix's change back to its source, where a member reviews and applies it", () => step("change-request", async () => {
    await openScreen("hello-copy");
    await typeInto("main.ts", answering("Answer from the copy"));
    await saveAll();
    await openBranchTools();
    await page.locator("#propose-change-form input[name=title]").fill("Word from the copy");
    await page.locator("#propose-change-form button[type=submit]").click();
    await page.locator("#branch-status", { hasText: "Change request sent to source branch main." }).waitFor();

    await openScreen("hello");
    await openBranchTools();
    const request = page.locator("#change-request-list .change-request", { hasText: "Word from the copy" });
    await request.getByRole("button", { name: "Review for main" }).click();
    const box = page.locator("#action-dialog[open]");
    await box.locator("#dialog-title", { hasText: "Word from the copy" }).waitFor();
    assert.equal(await box.locator("#dialog-message").textContent(),
                 "Applying creates a new version and keeps the source history.");
    assert.match(await box.locator("details summary").first().textContent(), /: main\.ts$/);
    const applied = frameVisit(host);
    await box.getByRole("button", { name: "Apply reviewed changes", exact: true }).click();
    await request.locator(".meta", { hasText: /^Applied · approved by member / }).waitFor();
    assert.equal(await page.locator("textarea[data-path='main.ts']").inputValue(), answering("Answer from the copy"));
    assert.equal((await applied).status(), 200);
    await preview().locator("#answer", { hasText: "Answer from the copy" }).waitFor();
  }));
});
