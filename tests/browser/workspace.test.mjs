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

  it("signs in to the vop's address through the platform and shows its answer", () => step("preview", async () => {
    const address = "https://hello.acme.vops.localhost/";
    const reply = await page.goto(address);
    assert.equal(reply.status(), 200, await reply.text());
    assert.equal(new URL(page.url()).host, "hello.acme.vops.localhost");
    assert.match(await page.locator("body").textContent(), /\S/);
  }));
});
