// Headless Debian Chromium driven by playwright-core. Every page records its
// console errors and content-security-policy violations so a test can fail on
// them; screenshots go to the test artefact folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_ROOT = path.resolve(here, '../../..');
export const STATIC_DIR = path.join(SOURCE_ROOT, 'web', 'static');
export const ARTIFACTS = process.env.BREVANT_WEB_ARTIFACTS ?? path.join(SOURCE_ROOT, 'build', 'web-artifacts');

// playwright-core lives with the interface's pinned packages.
const require = createRequire(path.join(SOURCE_ROOT, 'web', 'package.json'));
const { chromium } = require('playwright-core');

// Chromium's headless shell when present: it renders with the same engine
// as the full browser, without the browser's own interface, and a browser
// test then takes about half the CPU time, most of the suite's on a small
// machine.
const CHROMIUM =
  process.env.BREVANT_CHROMIUM ??
  ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((p) => fs.existsSync(p)) ??
  '/usr/bin/chromium';

// This machine has no network beyond loopback: without these flags Chromium
// keeps opening connections that are refused, and looks up outside hosts at start.
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
];

/** Why a browser test cannot run here, or null when it can. */
export function missingPrerequisite() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (scripts/setup installs it)`;
  if (!fs.existsSync(path.join(STATIC_DIR, 'index.html'))) return 'web/static is not built (npm run build in web/)';
  return null;
}

export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: 60000 });
}

/**
 * A fresh context and page (Chinese, light scheme unless told otherwise);
 * `problems` collects console errors, page errors
 * and CSP violations (as reported by the securitypolicyviolation event).
 */
export async function openPage(
  browser,
  { viewport = { width: 1280, height: 800 }, initScript, locale = 'zh-CN', colorScheme = 'light', isMobile = false } = {},
) {
  // A mobile context honours the page's viewport meta element and touch, as a phone does.
  const context = await browser.newContext({ viewport, locale, colorScheme, isMobile, hasTouch: isMobile });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const problems = [];
  // A mail body's frame is sandboxed without scripts, and the browser reports
  // each script it stops there (this harness's page scripts included): the
  // sandbox at work, not a fault of the page.
  const sandboxed = /^Blocked script execution in '[^']*\/body\.html[^']*' because the document's frame is sandboxed/;
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !sandboxed.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  // What the page asked and was refused, shown only when a test fails.
  const refused = [];
  page.on('response', (res) => {
    if (res.status() >= 400) refused.push(`${res.status()} ${res.request().method()} ${res.url()}`);
  });
  page.on('requestfailed', (req) => refused.push(`failed ${req.method()} ${req.url()}: ${req.failure()?.errorText}`));
  await page.exposeBinding('__reportCsp', (_src, text) => problems.push(`csp: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCsp(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  if (initScript) await page.addInitScript(initScript);
  return { context, page, problems, refused };
}

/** Console errors the page is expected to log for failed requests a test provokes. */
export function cspProblems(problems) {
  return problems.filter((p) => p.startsWith('csp:') || /Content Security Policy/i.test(p) || p.startsWith('pageerror'));
}

// axe-core, pinned with the interface's packages.
const AXE = path.join(SOURCE_ROOT, 'web', 'node_modules', 'axe-core', 'axe.min.js');

/**
 * The axe-core violations (default rules) of what the page shows now, as
 * "rule (impact): target" lines. axe is evaluated through the browser's
 * debugging channel, which the page's content-security policy does not
 * govern, so the page's own policy stays as it is.
 */
export async function axeViolations(page, options = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(fs.readFileSync(AXE, 'utf8'));
  const found = await page.evaluate((o) => window.axe.run(document, o).then((r) => r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }))), options);
  return found.flatMap((v) => v.targets.map((target) => `${v.id} (${v.impact}): ${target}`));
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/**
 * Runs `fn(page, session)` on a fresh page (opened at `url` and waiting for
 * `ready` when given) and then asserts the page had no CSP violation or
 * page error; the context is closed either way.
 */
export async function onPage(browser, { url, ready, page: options } = {}, fn) {
  const session = await openPage(browser, options);
  try {
    if (url) await session.page.goto(url);
    if (ready) await session.page.locator(ready).waitFor();
    await fn(session.page, session);
    assert.deepEqual(cspProblems(session.problems), [], 'no CSP violation or page error');
  } catch (err) {
    // What the page showed and what it was refused, for a failure seen only on another machine.
    const shot = await screenshot(session.page, `failed-${Date.now()}`).catch(() => null);
    console.error(`page at failure: ${session.page.url()}${shot ? `, screenshot ${shot}` : ''}`);
    for (const line of [...session.problems, ...session.refused].slice(-40)) console.error(`  ${line}`);
    throw err;
  } finally {
    await session.context.close();
  }
}

/** The contrast of one element's text against what lies under it. */
export async function contrastOf(locator) {
  return locator.evaluate((el) => {
    const parse = (c) => {
      const p = /rgba?\(([^)]+)\)/.exec(c)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    let bg = null;
    for (let e = el; e && !bg; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] >= 1) bg = c;
    }
    const fg = parse(getComputedStyle(el).color);
    const lum = (c) =>
      [0.2126, 0.7152, 0.0722].reduce((sum, w, i) => {
        const s = c[i] / 255;
        return sum + w * (s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4);
      }, 0);
    const [x, y] = [lum(fg), lum(bg ?? [255, 255, 255])].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  });
}
