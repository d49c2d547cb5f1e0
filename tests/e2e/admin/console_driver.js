// Drives the admin console page in headless Chromium: sign in, find a player by device id,
// revoke its tokens, adjust its balance behind the confirmation, try a refused adjustment.
// Usage: node console_driver.js <console url> <credential> <uuid> <chromium path>
// Prints one JSON line: {"openid": ..., "steps": [...]}; exits 1 with the failing step.
"use strict";
const { chromium } = require("playwright-core");

const [url, secret, uuid, executablePath] = process.argv.slice(2);
const steps = [];

async function textOf(page, sel) {
  return (await page.textContent(sel)).trim();
}

async function waitText(page, sel, want) {
  await page.waitForFunction(
    ([s, w]) => document.querySelector(s) && document.querySelector(s).textContent.includes(w),
    [sel, want], { timeout: 10000 });
}

(async () => {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    // The machine has no outside network: nothing may try to reach it.
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage();
    page.on("dialog", (d) => d.accept());
    await page.goto(url);

    steps.push("wrong credential");
    await page.fill("#operator", "carol");
    await page.fill("#secret", "not the secret");
    await page.click("#signin");
    await waitText(page, "#message", "refused");

    steps.push("sign in");
    await page.fill("#secret", secret);
    await page.click("#signin");
    await page.waitForSelector("#work:not(.hidden)");

    steps.push("search");
    await page.selectOption("#by", "uuid");
    await page.fill("#q", uuid);
    await page.click("#search");
    await page.waitForSelector("#player:not(.hidden)");
    const openid = await textOf(page, "#player-openid");
    if ((await textOf(page, "#live-tokens")) !== "1") throw new Error("live tokens not 1");

    steps.push("revoke");
    await page.click("#revoke");
    await waitText(page, "#message", "Ended 1 tokens");
    if ((await textOf(page, "#live-tokens")) !== "0") throw new Error("live tokens not 0");

    steps.push("adjust");
    await page.fill("#amount", "25");
    await page.fill("#reason", "goodwill");
    await page.click("#adjust");
    await page.waitForSelector("#confirm-panel:not(.hidden)");
    await waitText(page, "#confirm-text", "Give 25 beans");
    await page.click("#confirm-adjust");
    await waitText(page, "#message", "Balance is now 25");
    await waitText(page, "#player-bean", "25");
    await waitText(page, "#ledger tbody tr:first-child", "adjustment");

    steps.push("refused adjustment");
    await page.fill("#amount", "-100");
    await page.fill("#reason", "too much");
    await page.click("#adjust");
    await page.click("#confirm-adjust");
    await waitText(page, "#message", "may not go below 0");
    await waitText(page, "#player-bean", "25");

    console.log(JSON.stringify({ openid, steps }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error("failed at " + (steps[steps.length - 1] || "start") + ": " + e.message);
  process.exit(1);
});
