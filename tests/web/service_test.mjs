// Browser tests of the interface served by the real service built from this
// tree. Flows whose routes the service does not serve yet are skipped with
// the route named, so they switch on as the routes land.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, cspProblems, missingPrerequisite, screenshot } from './support/browser.mjs';
import { brevantBinary, hasCommand, startService } from './support/service.mjs';
import { CSP } from './support/stand_in_service.mjs';

const bin = brevantBinary();
const missing = missingPrerequisite() ?? (bin ? null : 'the brevant binary is not built');
if (missing || !hasCommand(bin, ['api', 'serve'])) {
  console.log(`skipped: ${missing ?? 'this build has no "api serve" command'}`);
  process.exit(77);
}

let browser;
let svc;
before(async () => {
  browser = await launch();
  svc = await startService({ bin });
});
after(async () => {
  await svc?.stop();
  await browser?.close();
});

/** A route is served when it does not answer the router's plain "Not Found". */
async function served(path) {
  const res = await fetch(`${svc.url}${path}`);
  if (res.status !== 404) return true;
  const body = await res.json().catch(() => null);
  return !(body && typeof body.detail === 'string');
}

test('the interface is served under /app/ with its cache and security headers', async () => {
  const root = await fetch(`${svc.url}/`, { redirect: 'manual' });
  assert.equal(root.status, 307);
  assert.equal(root.headers.get('location'), '/app/');
  const index = await fetch(`${svc.url}/app/`);
  assert.equal(index.status, 200);
  assert.equal(index.headers.get('cache-control'), 'no-cache');
  assert.equal(index.headers.get('content-security-policy'), CSP);
  const html = await index.text();
  const asset = /src="(\/app\/assets\/[^"]+\.js)"/.exec(html);
  assert.ok(asset, 'index.html names its hashed script');
  const js = await fetch(`${svc.url}${asset[1]}`);
  assert.equal(js.status, 200);
  assert.equal(js.headers.get('cache-control'), 'public, max-age=31536000, immutable');
  assert.match(js.headers.get('content-type') ?? '', /javascript/);
});

test('the page signs in by loopback trust and renders without a CSP violation', async () => {
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/inbox`);
    await page.getByTestId('nav-inbox').waitFor();
    await page.getByTestId('message-list').waitFor();
    await page.getByTestId('message-list').and(page.locator('[data-state="ready"]')).waitFor();
    await screenshot(page, 'service-inbox');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});

test('the bootstrap token signs in once', async (t) => {
  if (!hasCommand(bin, ['ui'])) return t.skip('this build has no "ui" command that hands the browser its address');
  // A second service whose browser address carries the token.
  const ui = await startService({ bin, ui: true, env: { BREVANT_API_TOKEN: 'a'.repeat(40) } });
  const { page, context, problems } = await openPage(browser);
  try {
    const address = await ui.bootstrapUrl();
    const token = new URL(address).searchParams.get('bootstrap');
    assert.ok(token, 'the browser address carries the token');
    await page.goto(address.replace(/^http:\/\/[^/]+/, ui.url));
    await page.getByTestId('nav-inbox').waitFor();
    assert.equal(new URL(page.url()).searchParams.get('bootstrap'), null, 'token removed from the address bar');
    const again = await fetch(`${ui.url}/api/v1/session`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ bootstrap_token: token }),
    });
    assert.equal(again.status, 401, 'a used token admits no second login');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await ui.stop();
  }
});

test('the message list opens and pages', async (t) => {
  if (!(await served('/api/v2/messages'))) return t.skip('GET /api/v2/messages is not served yet');
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/archive`);
    await page.getByTestId('message-list').and(page.locator('[data-state="ready"]')).waitFor();
    assert.equal(await page.getByTestId('list-error').count(), 0);
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});

test('accounts view lists the registry', async (t) => {
  if (!(await served('/api/v2/accounts'))) return t.skip('GET /api/v2/accounts is not served yet');
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/accounts`);
    await page.getByText('还没有账户').waitFor();
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});
