// Browser tests of the interface on a phone, in dark mode and in the
// browser's language, against the real service built from this tree and
// Dovecot: the list, a message and the way back at 390 px; text contrast
// measured from the rendered colours in both schemes; mail bodies that set
// their own colours on a light surface; the language on first open and after
// a choice; the reason beside a failed login test; and a failed send's
// outcome in the outbox, told by the service rather than by this browser.
// The account's SMTP port is one where nothing listens, so a send fails.
// Then one walk over every view per screen, scheme and language: nothing
// wider than the screen, no text under 4.5:1, no text key shown raw, every
// control named, and no console error on the way; the texts of both
// languages are checked key by key from the sources.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { launch, openPage, contrastOf, cspProblems, missingPrerequisite, screenshot, SOURCE_ROOT } from './support/browser.mjs';
import { brevantBinary, hasCommand, startService } from './support/service.mjs';
import { freePort, missingPeers, startDovecot } from './support/peers.mjs';
import { modelBinary, startModel } from './support/model.mjs';
import { serviceFetch } from './support/flow.mjs';

const bin = brevantBinary();
const missing = missingPrerequisite() ?? (bin ? null : 'the brevant binary is not built');
if (missing || !hasCommand(bin, ['api', 'serve'])) {
  console.log(`skipped: ${missing ?? 'this build has no "api serve" command'}`);
  process.exit(77);
}
const noPeers = missingPeers() ?? (modelBinary() ? null : 'the fake_model_server program is not built');
if (noPeers) {
  console.log(`skipped: ${noPeers}`);
  process.exit(77);
}

const ME = 'me@example.test';
const PHONE = { width: 390, height: 844 };
let browser;
let imap;
let model;
let svc;

function raw({ id, subject, html }) {
  return (
    `From: Wang <wang@example.test>\r\nTo: ${ME}\r\nSubject: ${subject}\r\nMessage-ID: <${id}@example.test>\r\n` +
    'Date: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n' +
    `Content-Transfer-Encoding: 8bit\r\n\r\n${html}\r\n`
  );
}

async function api(method, path, body, headers = {}) {
  const res = await serviceFetch(`${svc.url}${path}`, {
    method,
    headers: { ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: 'secret' });
  // A newsletter written for a white page, and a body with no colours of its own.
  imap.save(
    raw({
      id: 'fit-newsletter',
      subject: 'Monthly letter',
      html: '<table bgcolor="#ffffff" width="100%"><tr><td><font color="#333333">This month at the shop</font></td></tr></table>',
    }),
  );
  imap.save(raw({ id: 'fit-plain', subject: 'Plain note', html: '<p>See you at noon.</p>' }));
  // The AI panel, the group chat and draft assist answer from this model.
  model = await startModel({ reply: JSON.stringify({ summary: 'Lunch at noon.' }) });
  svc = await startService({
    bin,
    env: { SSL_CERT_FILE: imap.caFile, LM_STUDIO_URL: model.baseUrl, LM_STUDIO_RETRY_ATTEMPTS: '0' },
  });
  const added = await api('POST', '/api/v2/accounts', {
    email: ME,
    password: 'secret',
    imap_server: imap.host,
    imap_port: imap.port,
    smtp_server: '127.0.0.1',
    smtp_port: await freePort(),
    smtp_security: 'plain',
  });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const started = await api('POST', '/api/v2/sync');
  assert.equal(started.status, 202, JSON.stringify(started.body));
  const deadline = Date.now() + 120000;
  for (;;) {
    const job = (await api('GET', `/api/v2/sync/jobs/${encodeURIComponent(started.body.job_id)}`)).body;
    if (job.status !== 'running' && job.status !== 'queued') {
      assert.equal(job.status, 'succeeded', JSON.stringify(job));
      break;
    }
    assert.ok(Date.now() < deadline, 'the sync ended in time');
    await new Promise((r) => setTimeout(r, 300));
  }
});
after(async () => {
  await svc?.stop();
  await model?.stop();
  await imap?.stop();
  await browser?.close();
});

async function withPage(opts, fn) {
  const session = await openPage(browser, opts);
  try {
    await fn(session.page, session);
    assert.deepEqual(cspProblems(session.problems), [], 'no CSP violation or page error');
  } finally {
    await session.context.close();
  }
}

async function box(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, 'the element is laid out');
  return b;
}

/**
 * Every visible element with text of its own whose colour, composed over the
 * backgrounds below it, falls under `min`:1 against them (WCAG contrast).
 * Controls that are disabled are exempt; frames are documents of their own.
 */
function lowContrast(min) {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
    }
    let base = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
    return base;
  };
  const lum = (c) => {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('select, :disabled, [aria-hidden="true"]')) continue;
    if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const bg = background(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const r = ratio(fg, bg);
    if (r < min) out.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}" ${r.toFixed(2)}:1`);
  }
  return out;
}

async function openMessage(page, subject) {
  await page.getByTestId('message-row').filter({ hasText: subject }).click();
  await page.getByTestId('reader-subject').filter({ hasText: subject }).waitFor();
}

test('on a phone the list opens a message, Back returns to it, and the sidebar and composer are within reach', async () => {
  await withPage({ viewport: PHONE, isMobile: true }, async (page) => {
    await page.goto(`${svc.url}/app/#/inbox`);
    const rows = page.getByTestId('message-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    // The list has the whole width; nothing is pushed off screen.
    assert.ok((await box(page.getByTestId('message-list'))).width >= PHONE.width - 2);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width, 'no sideways scrolling');
    await screenshot(page, 'fit-phone-list');

    await openMessage(page, 'Plain note');
    const reader = await box(page.getByTestId('reader'));
    assert.ok(reader.width >= PHONE.width - 2, `the message has the width (${reader.width} px)`);
    assert.equal(await page.getByTestId('message-list').isVisible(), false, 'the list gives way to the message');
    await page.frameLocator('[data-testid="body-frame"]').locator('p').waitFor();
    const download = await box(page.locator('a.button[download]'));
    assert.ok(download.x >= 0 && download.x + download.width <= PHONE.width, 'the toolbar wraps inside the screen');
    await screenshot(page, 'fit-phone-message');

    await page.getByTestId('back').click();
    await page.getByTestId('reader').waitFor({ state: 'detached' });
    await rows.first().waitFor();
    assert.ok((await box(page.getByTestId('message-list'))).width >= PHONE.width - 2);
    // The keyboard carries on in the list.
    assert.ok(await page.evaluate(() => document.activeElement?.closest('[data-testid="message-list"]') != null));

    // The sidebar: hidden until asked for, then over the page.
    assert.equal(await page.getByTestId('nav-accounts').isVisible(), false);
    await page.getByTestId('menu').click();
    assert.equal(await page.getByTestId('menu').getAttribute('aria-expanded'), 'true');
    await page.waitForFunction(() => document.getElementById('sidebar')?.getBoundingClientRect().left === 0);
    const nav = await box(page.getByTestId('nav-accounts'));
    assert.ok(nav.x >= 0 && nav.x + nav.width <= PHONE.width);
    await screenshot(page, 'fit-phone-menu');
    // The keyboard goes into the drawer, and Escape brings it back.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'nav-inbox');
    await page.keyboard.press('Escape');
    await page.getByTestId('nav-accounts').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'menu');
    await page.getByTestId('menu').click();
    await page.getByTestId('nav-accounts').click();
    await page.getByTestId('accounts').waitFor();
    // Choosing a view closes the drawer.
    await page.getByTestId('nav-accounts').waitFor({ state: 'hidden' });
    assert.equal(await page.getByTestId('menu').getAttribute('aria-expanded'), 'false');

    // The composer takes the screen, its fields within it.
    await page.getByTestId('menu').click();
    await page.getByTestId('compose').click();
    await page.getByTestId('nav-accounts').waitFor({ state: 'hidden' });
    const composer = await box(page.getByTestId('composer'));
    assert.ok(composer.x >= 0 && composer.width <= PHONE.width && composer.height <= PHONE.height);
    const to = await box(page.getByTestId('compose-to'));
    assert.ok(to.x >= 0 && to.x + to.width <= PHONE.width && to.width >= 200, `the To field is usable (${to.width} px)`);
    const onTop = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest('[data-testid="composer"]') != null,
      [to.x + to.width / 2, to.y + to.height / 2],
    );
    assert.ok(onTop, 'nothing covers the composer');
    await page.getByTestId('compose-to').fill('wang@example.test');
    const send = await box(page.getByTestId('compose-send'));
    assert.ok(send.y + send.height <= PHONE.height, 'Send is on screen');
    await screenshot(page, 'fit-phone-compose');
  });
});

test('on a phone an open message starts at the top, and the list’s controls and the composer’s close are finger-sized', async () => {
  // A group that takes mail out of the inbox: the inbox names it in a line above the list.
  const made = await api('POST', '/api/v2/mail-groups', { name: 'Letters', rules: [{ field: 'subject', operator: 'contains', patterns: ['Monthly'] }] });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  // The box a finger taps: a checkbox's label, else the control itself.
  const target = (locator) =>
    locator.evaluate((el) => {
      const r = (el.closest('label') ?? el).getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
  try {
    await withPage({ viewport: PHONE, isMobile: true }, async (page) => {
      await page.goto(`${svc.url}/app/#/inbox`);
      await page.getByTestId('group-claims').waitFor();
      await page.getByTestId('message-row').first().waitFor();
      for (const id of ['select-all', 'grouping', 'read-all']) {
        const [w, h] = await target(page.getByTestId(id));
        assert.ok(w >= 44 && h >= 44, `${id}: ${w}x${h}`);
      }
      await openMessage(page, 'Plain note');
      const bar = await box(page.locator('.narrow-bar'));
      const reader = await box(page.getByTestId('reader'));
      assert.ok(reader.y <= bar.y + bar.height + 1, `the message starts under the bar (at ${reader.y}, the bar ends at ${bar.y + bar.height})`);
      assert.equal(await page.getByTestId('group-claims').isVisible(), false);
      await page.getByTestId('back').click();
      await page.getByTestId('group-claims').waitFor();

      await page.getByTestId('menu').click();
      await page.getByTestId('compose').click();
      const [w, h] = await target(page.getByTestId('composer').locator('.composer-head button'));
      assert.ok(w >= 44 && h >= 44, `the composer's close: ${w}x${h}`);
    });
  } finally {
    await api('DELETE', `/api/v2/mail-groups/${encodeURIComponent(made.body.item.id)}`);
  }
});

test('every text reaches 4.5:1 in both schemes, and bodies with colours of their own stay on a light surface', async () => {
  for (const colorScheme of ['dark', 'light']) {
    await withPage({ colorScheme }, async (page) => {
      await page.goto(`${svc.url}/app/#/inbox`);
      await openMessage(page, 'Monthly letter');
      const ownFrame = page.frameLocator('[data-testid="body-frame"]');
      await ownFrame.locator('font').waitFor();
      // The download link and the primary buttons, named by the fault.
      for (const locator of [page.locator('a.button[download]'), page.getByTestId('compose')]) {
        const r = await contrastOf(locator);
        assert.ok(r >= 4.5, `${colorScheme}: ${await locator.textContent()} has ${r.toFixed(2)}:1`);
      }
      assert.deepEqual(await page.evaluate(lowContrast, 4.5), [], `${colorScheme}: the reading view`);
      // The body sets dark text on white cells: its page is white too.
      const frame = page.getByTestId('body-frame');
      await page.waitForFunction(() => document.querySelector('[data-testid="body-frame"]')?.getAttribute('data-surface') === 'light');
      const surface = await frame.evaluate((f) => getComputedStyle(f.contentDocument.body).backgroundColor);
      assert.equal(surface, 'rgb(255, 255, 255)', `${colorScheme}: the newsletter's surface`);
      await screenshot(page, `fit-${colorScheme}-message`);

      // A body without colours of its own follows the scheme.
      await openMessage(page, 'Plain note');
      await page.frameLocator('[data-testid="body-frame"]').locator('p').waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="body-frame"]')?.getAttribute('data-surface') === 'scheme');
      const plain = await frame.evaluate((f) => getComputedStyle(f.contentDocument.body).backgroundColor);
      assert.equal(plain === 'rgb(255, 255, 255)', colorScheme === 'light', `${colorScheme}: a plain body's surface is ${plain}`);

      // The account form with its notes and its primary button.
      await page.getByTestId('nav-accounts').click();
      await page.getByTestId('account-add').click();
      await page.getByTestId('sent-copy-note').waitFor();
      const save = await contrastOf(page.getByTestId('account-save'));
      assert.ok(save >= 4.5, `${colorScheme}: the save button has ${save.toFixed(2)}:1`);
      assert.deepEqual(await page.evaluate(lowContrast, 4.5), [], `${colorScheme}: the account form`);
    });
  }
});

test('the page opens in the browser language, then keeps the language the user chose', async () => {
  const cases = [
    { locale: 'en-US', inbox: 'Inbox', lang: 'en' },
    { locale: 'en-GB', inbox: 'Inbox', lang: 'en' },
    { locale: 'zh-CN', inbox: '收件箱', lang: 'zh-CN' },
    { locale: 'zh-TW', inbox: '收件箱', lang: 'zh-CN' },
    // Neither: Chinese, the product's own language.
    { locale: 'fr-FR', inbox: '收件箱', lang: 'zh-CN' },
  ];
  for (const c of cases) {
    await withPage({ locale: c.locale }, async (page) => {
      await page.goto(`${svc.url}/app/#/inbox`);
      await page.getByTestId('message-list').waitFor();
      assert.equal(await page.getByTestId('nav-inbox').textContent(), c.inbox, c.locale);
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.locale);
      // The language found on opening is no choice: nothing is stored.
      assert.equal(await page.evaluate(() => localStorage.getItem('brevant.lang')), null, c.locale);
    });
  }
  await withPage({ locale: 'en-US' }, async (page) => {
    await page.goto(`${svc.url}/app/#/inbox`);
    await page.getByTestId('nav-inbox').filter({ hasText: 'Inbox' }).waitFor();
    await page.getByTestId('lang').click();
    await page.getByTestId('nav-inbox').filter({ hasText: '收件箱' }).waitFor();
    await page.reload();
    await page.getByTestId('message-list').waitFor();
    assert.equal(await page.getByTestId('nav-inbox').textContent(), '收件箱', 'the choice outlives the browser language');
  });
});

test('a failed login test shows its reason beside the fixed text, and the form says where sent mail is kept', async () => {
  await withPage({}, async (page) => {
    await page.goto(`${svc.url}/app/#/accounts`);
    await page.getByTestId('account-item').first().waitFor();
    await page.getByTestId('account-add').click();
    assert.match(await page.getByTestId('sent-copy-note').textContent(), /BREVANT_ARCHIVE_SENT_COPY_POLICY=append/);
    // Dovecot knows no such user: the login is refused. Then a port where
    // nothing listens. One fixed text, two different reasons.
    await page.getByTestId('account-email').fill('nobody@example.test');
    await page.getByTestId('account-advanced').click();
    await page.getByTestId('account-password').fill('wrong-password');
    await page.getByTestId('account-imap-server').fill(imap.host);
    await page.getByTestId('account-imap-port').fill(String(imap.port));
    await page.getByTestId('account-smtp-server').fill('127.0.0.1');
    assert.equal(await page.getByTestId('account-probe').isChecked(), true);
    const reasons = [];
    // While the test runs it says so: the first answer is held until that is seen.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/api/v2/accounts', async (route) => {
      if (route.request().method() === 'POST') await held;
      await route.continue();
    });
    for (const port of [imap.port, await freePort()]) {
      await page.getByTestId('account-imap-port').fill(String(port));
      const answered = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v2/accounts', { timeout: 60000 });
      await page.getByTestId('account-save').click();
      if (reasons.length === 0) {
        await page.getByTestId('account-testing').filter({ hasText: `正在测试登录 ${imap.host}` }).waitFor();
        release();
      }
      assert.equal((await answered).status(), 422);
      const reason = page.getByTestId('account-error-reason');
      await reason.waitFor();
      const error = await page.getByTestId('account-error').textContent();
      assert.match(error, /IMAP 连接测试失败：请检查密码、服务器地址或端口/);
      const text = await reason.textContent();
      assert.match(text, /^原因：/);
      assert.doesNotMatch(text, /[A-Z][A-Za-z]*Error:/, 'no class name');
      assert.doesNotMatch(text, /wrong-password/);
      reasons.push(text);
      await screenshot(page, `fit-login-refused-${reasons.length}`);
    }
    assert.match(reasons[0], /LOGIN/, 'the refused login is named');
    assert.match(reasons[1], /无法连接邮件服务器/, 'the closed port is named');
    assert.equal((await api('GET', '/api/v2/accounts')).body.items.length, 1, 'nothing was added');
  });
});

test('a failed send shows in the outbox with the error the service recorded, in any browser', async () => {
  const subject = `Quarterly ${Date.now()}`;
  const created = await api('POST', '/api/v2/drafts', { to: ['wang@example.test'], subject, body_text: 'Numbers attached.' });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const id = created.body.id;
  const sent = await api('POST', `/api/v2/drafts/${id}/send`, undefined, {
    'X-Brevant-Confirm': `send_v2_draft:${id}`,
    'Content-Length': '0',
  });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  assert.equal(sent.body.status, 'failed', JSON.stringify(sent.body));

  // A browser that never saw the send.
  await withPage({ colorScheme: 'dark' }, async (page) => {
    await page.goto(`${svc.url}/app/#/outbox`);
    const item = page.locator(`[data-testid="outbox-item"][data-id="${id}"]`);
    await item.waitFor();
    assert.equal(await item.getAttribute('data-state'), 'failed');
    const state = await item.getByTestId('outbox-state').textContent();
    assert.match(state, /^发送失败：发信服务器出错：无法连接/, state);
    assert.doesNotMatch(state, /原因未知|[A-Z][A-Za-z]*Error:/, state);
    await item.getByTestId('outbox-when').waitFor();
    const resend = await contrastOf(item.getByTestId('outbox-resend'));
    assert.ok(resend >= 4.5, `the resend button has ${resend.toFixed(2)}:1`);
    assert.deepEqual(await page.evaluate(lowContrast, 4.5), [], 'the outbox');
    await screenshot(page, 'fit-dark-outbox');
  });
});

/**
 * Every text key of both catalogues, read from the sources (zh, en: key to
 * file), and every key the sources name as it stands in a t('…') call (used).
 */
function catalogueKeys() {
  const web = path.join(SOURCE_ROOT, 'web');
  const ts = createRequire(path.join(web, 'package.json'))('typescript');
  const keys = { zh: new Map(), en: new Map(), used: new Map() };
  const take = (object, lang, file) => {
    for (const p of object.properties) if (p.name) keys[lang].set(p.name.text ?? p.name.getText(), path.relative(web, file));
  };
  const files = [];
  const walk = (dir) => {
    for (const f of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, f.name);
      if (f.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(f.name)) files.push(p);
    }
  };
  walk(path.join(web, 'src'));
  for (const file of files) {
    const kind = file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true, kind);
    const visit = (n) => {
      // addTexts({ zh: {...}, en: {...} }) in the view modules.
      if (ts.isCallExpression(n) && n.expression.getText() === 'addTexts' && ts.isObjectLiteralExpression(n.arguments[0] ?? n)) {
        for (const p of n.arguments[0].properties) {
          if (ts.isPropertyAssignment(p) && ts.isObjectLiteralExpression(p.initializer)) take(p.initializer, p.name.getText(), file);
        }
      }
      // The base catalogues: const zh: Catalogue = {...}.
      if (ts.isVariableDeclaration(n) && ['zh', 'en'].includes(n.name.getText()) && n.initializer && ts.isObjectLiteralExpression(n.initializer)) {
        take(n.initializer, n.name.getText(), file);
      }
      if (ts.isCallExpression(n) && n.expression.getText() === 't' && n.arguments[0] && ts.isStringLiteral(n.arguments[0])) {
        keys.used.set(n.arguments[0].text, path.relative(web, file));
      }
      ts.forEachChild(n, visit);
    };
    visit(source);
  }
  return keys;
}

/** Every text of the English catalogue, read from the sources: key to text. */
function englishTexts() {
  const web = path.join(SOURCE_ROOT, 'web', 'src');
  const out = new Map();
  const walk = (dir) => {
    for (const f of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, f.name);
      if (f.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(f.name)) {
        let english = false;
        for (const line of fs.readFileSync(p, 'utf8').split('\n')) {
          if (/^\s*(en: \{|const en: Catalogue = \{)/.test(line)) english = true;
          else if (/^\s*(zh: \{|const zh: Catalogue = \{)/.test(line)) english = false;
          const m = english && /^\s*'([\w.#-]+)':\s*(['"])(.*)\2,?$/.exec(line);
          if (m) out.set(m[1], m[3]);
        }
      }
    }
  };
  walk(web);
  return out;
}

/**
 * The error codes the service can answer: the "area.reason" texts of the
 * sources whose area is one the HTTP routes answer errors of (file names,
 * logger names and field paths aside).
 */
function serviceErrorCodes() {
  const src = path.join(SOURCE_ROOT, 'src');
  const found = [];
  const walk = (dir) => {
    for (const f of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, f.name);
      if (f.isDirectory()) walk(p);
      else if (/\.(cpp|h)$/.test(f.name)) {
        const api = p.includes(`${path.sep}api${path.sep}`);
        for (const line of fs.readFileSync(p, 'utf8').split('\n')) {
          // Areas are those the routes answer, and those of the query domain's own error.
          const defines = api || /MailQueryError|Code = "/.test(line);
          for (const m of line.matchAll(/(.{0,4})"([a-z][A-Za-z]*)\.([a-z][A-Za-z]*)"/g)) {
            if (!m[1].endsWith('get(')) found.push({ area: m[2], reason: m[3], defines });
          }
        }
      }
    }
  };
  walk(src);
  const files = new Set(['yaml', 'json', 'db', 'html', 'zip', 'log', 'pid', 'status', 'com', 'net', 'me', 'id', 'subject', 'filename', 'role', 'md', 'pem', 'lock', 'tmp', 'bak', 'txt', 'exe']);
  const areas = new Set(found.filter((c) => c.defines && !files.has(c.reason)).map((c) => c.area));
  for (const a of ['app', 'api', 'm', 'p', 'w', 'a', 'mb']) areas.delete(a);
  return [...new Set(found.filter((c) => areas.has(c.area) && !files.has(c.reason)).map((c) => `${c.area}.${c.reason}`))].sort();
}

test('every interface text and every error code the service answers exists in Chinese and in English, with English plurals', () => {
  const keys = catalogueKeys();
  assert.ok(keys.zh.size > 500, `the catalogues were found (${keys.zh.size} keys)`);
  const lacking = [];
  for (const [have, lack] of [['zh', 'en'], ['en', 'zh']]) {
    for (const [key, file] of keys[have]) if (!keys[lack].has(key)) lacking.push(`${lack} lacks ${key} (${file})`);
  }
  assert.deepEqual(lacking, []);
  assert.ok(keys.used.has('nav.compose'), `the keys named in the code were found (${keys.used.size})`);
  // A key named in the code with no text shows as the key itself (off screen too: a screen reader says it).
  assert.deepEqual([...keys.used].filter(([key]) => !keys.zh.has(key)).map(([key, file]) => `${key} (${file})`), [], 'keys without a text');
  const codes = serviceErrorCodes();
  assert.ok(codes.length > 150 && codes.includes('draft.notFound') && codes.includes('pagination.cursorInvalid'), `the codes were found (${codes.length})`);
  assert.deepEqual(codes.filter((c) => !keys.zh.has(c) || !keys.en.has(c)), [], 'codes without a text of ours');
  // "1 messages": a counted noun takes the {{n|one|other}} form.
  const nouns = /\{\{\s*\w+\s*\}\}\s+(messages|attachments|recipients|items|conversations|mailboxes|contacts|backups|tools|paragraphs|days|files|groups|packs|conditions|values)\b/;
  const unplural = [...englishTexts()].filter(([, text]) => nouns.test(text)).map(([k, text]) => `${k}: ${text}`);
  assert.deepEqual(unplural, []);
});

/**
 * What is wrong with the page as laid out now: sideways scrolling, controls
 * reaching past the screen's edge (unless inside a box that scrolls
 * sideways) or out of the keyboard's reach, a text key or an unfilled placeholder shown raw, and in English
 * Chinese text not marked as another language (`lang`) or as content
 * kept as it is (`translate="no"`: a file's text).
 */
function fitProblems({ keys, english }) {
  const out = [];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width) out.push(`the page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`);
  // Only the monthly bars are meant to scroll sideways; any other box
  // that does hides part of the view.
  const sideways = (e) => {
    const o = getComputedStyle(e).overflowX;
    return (o === 'auto' || o === 'scroll') && e.scrollWidth > e.clientWidth + 1;
  };
  for (const e of document.querySelectorAll('body *')) {
    if (sideways(e) && !e.matches('.care-bars') && e.checkVisibility()) {
      // Name what sticks out furthest, the innermost first.
      const edge = e.getBoundingClientRect().right;
      let widest = null;
      for (const d of e.querySelectorAll('*')) {
        const r = d.getBoundingClientRect().right;
        if (r > edge + 1 && (!widest || r >= widest.getBoundingClientRect().right)) widest = d;
      }
      const what = widest ? ` by ${widest.tagName.toLowerCase()}.${widest.className} "${widest.textContent.trim().slice(0, 30)}"` : '';
      out.push(`scrolls sideways (${e.scrollWidth} > ${e.clientWidth}): ${e.tagName.toLowerCase()}.${e.className}${what}`);
    }
  }
  const scrollsSideways = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) if (sideways(e)) return true;
    return false;
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ''}.${el.className} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
  for (const el of document.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [role=tab]')) {
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if ((r.left < -1 || r.right > width + 1) && !scrollsSideways(el)) out.push(`cut off at ${Math.round(r.left)}..${Math.round(r.right)}: ${name(el)}`);
    // Reachable with Tab (a list's rows are reached through the list itself).
    if (el.tabIndex < 0 && !el.disabled && !el.closest('[role=listbox], [aria-hidden="true"]')) out.push(`not reachable with Tab: ${name(el)}`);
  }
  const known = new Set(keys);
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    const attrs = ['aria-label', 'title', 'placeholder'].map((a) => el.getAttribute(a)).filter(Boolean);
    for (const text of [own, ...attrs]) {
      if (text === '') continue;
      if (known.has(text) || text.includes('{{')) out.push(`raw text "${text}" in ${name(el)}`);
    }
    if (english && own !== '' && /[\u4e00-\u9fff]/.test(own) && !el.closest('body [lang], [translate="no"], iframe')) {
      const shown = el.closest('select') ?? el;
      if (shown.checkVisibility({ checkVisibilityCSS: true })) out.push(`Chinese in English: ${name(el)}`);
    }
    // A picture character is an empty box where no emoji font is installed.
    if (/\p{Extended_Pictographic}/u.test(own) && el.checkVisibility({ checkVisibilityCSS: true })) out.push(`picture character: ${name(el)}`);
  }
  return out;
}

/** Controls the browser's accessibility tree finds without a name. */
async function namelessControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const roles = new Set(['button', 'link', 'textbox', 'searchbox', 'combobox', 'checkbox', 'radio', 'spinbutton', 'slider', 'switch', 'tab', 'listbox', 'menuitem']);
    const out = [];
    for (const n of nodes) {
      if (n.ignored || !roles.has(n.role?.value) || (n.name?.value ?? '').trim() !== '') continue;
      let html = '';
      if (n.backendDOMNodeId) {
        const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: n.backendDOMNodeId });
        const r = await cdp.send('Runtime.callFunctionOn', {
          objectId: object.objectId,
          functionDeclaration: 'function () { return this.outerHTML.slice(0, 120); }',
          returnByValue: true,
        });
        html = r.result.value;
      }
      out.push(`${n.role.value}: ${html}`);
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

const WALKS = [
  { name: 'phone-dark-zh', viewport: PHONE, isMobile: true, colorScheme: 'dark', locale: 'zh-CN' },
  { name: 'phone-light-en', viewport: PHONE, isMobile: true, colorScheme: 'light', locale: 'en-US' },
  { name: 'wide-dark-en', viewport: { width: 1280, height: 800 }, colorScheme: 'dark', locale: 'en-US' },
  { name: 'wide-light-zh', viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'zh-CN' },
];

test('every view fits the screen, reads at 4.5:1, names its controls and shows its texts, on a phone and wide, in both schemes and languages', async () => {
  const keys = catalogueKeys();
  const allKeys = [...new Set([...keys.zh.keys(), ...keys.en.keys()])];
  const group = await api('POST', '/api/v2/mail-groups', { name: 'Wang', rules: [{ field: 'sender', operator: 'contains', patterns: ['wang@example.test'] }] });
  assert.equal(group.status, 201, JSON.stringify(group.body));
  const groupId = group.body.item.id;
  const starred = (await api('GET', '/api/v2/messages?grouping=flat&q=Plain')).body.items[0].id;
  assert.equal((await api('PATCH', `/api/v2/messages/${starred}/state`, { is_starred: true })).status, 200);
  const unread = (await api('GET', '/api/v2/messages?grouping=flat&q=Monthly')).body.items[0].id;

  const found = [];
  for (const walk of WALKS) {
    const phone = walk.viewport.width < 720;
    const session = await openPage(browser, walk);
    const { page, problems } = session;
    const look = async (stop) => {
      // Let fonts, counts and late answers settle before measuring.
      await page.waitForTimeout(300);
      const seen = [
        ...(await page.evaluate(fitProblems, { keys: allKeys, english: walk.locale.startsWith('en') })),
        ...(await page.evaluate(lowContrast, 4.5)).map((p) => `contrast ${p}`),
        ...(await namelessControls(page)).map((p) => `no name: ${p}`),
      ];
      for (const p of seen) found.push(`${walk.name} ${stop}: ${p}`);
      await screenshot(page, `fit-walk-${walk.name}-${stop}`);
    };
    const go = async (hash) => {
      await page.evaluate((h) => (window.location.hash = h), hash);
    };
    try {
      // Each walk opens messages; one stays unread for the Unread view.
      assert.equal((await api('PATCH', `/api/v2/messages/${unread}/state`, { is_read: false })).status, 200);
      // The group claims Wang's mail from the inbox: the walk starts in All mail.
      await page.goto(`${svc.url}/app/#/archive`);
      await page.getByTestId('message-row').first().waitFor();

      for (const view of ['unread', 'starred', 'trash']) {
        await go(`#/${view}`);
        await page.locator(`[data-testid="nav-${view}"].active`).waitFor({ state: 'attached' });
        await page.getByTestId(view === 'trash' ? 'message-list' : 'message-row').first().waitFor();
        await look(view);
      }
      // A selection brings the bulk bar.
      await go('#/unread');
      await page.getByTestId('row-check').first().click();
      await page.getByTestId('bulk-bar').waitFor();
      await look('unread-selected');
      await page.keyboard.press('Escape');
      await page.getByTestId('bulk-bar').waitFor({ state: 'detached' });
      // A star from the row, and the bar that takes it back.
      await page.getByTestId('row-star').first().click();
      await page.getByTestId('undo-bar').waitFor();
      await look('undo');
      await page.getByTestId('undo').click();
      await page.getByTestId('undo-bar').waitFor({ state: 'detached' });

      await go('#/contacts');
      await page.getByTestId('contact-item').first().click();
      await page.getByTestId('contact-detail').locator('h1').waitFor();
      await look('contact');
      if (phone) {
        assert.equal(await page.getByTestId('contact-item').first().isVisible(), false, `${walk.name}: the detail takes the screen`);
        await page.getByTestId('back').click();
        await page.getByTestId('contact-item').first().waitFor();
      }

      await go(`#/groups`);
      await page.locator(`[data-testid="group-item"][data-id="${groupId}"]`).click();
      await page.getByTestId('group-detail').waitFor();
      await look('group');
      await page.getByTestId('group-tab-chat').click();
      await page.getByTestId('chat-input').fill('What is still open?');
      const answers = page.getByTestId('chat-answer');
      // The chat's history is in before the answers are counted.
      await page.locator('[data-testid="chat-log"] .chat-empty, [data-testid="chat-answer"]').first().waitFor();
      const before = await answers.count();
      await page.getByTestId('chat-send').click();
      // The streamed answer is read out once whole.
      await answers.nth(before).waitFor();
      assert.deepEqual(
        await page.getByTestId('chat-log').evaluate((el) => [el.getAttribute('aria-live'), el.getAttribute('aria-busy')]),
        ['polite', 'false'],
        `${walk.name}: the chat is a live region`,
      );
      await look('group-chat');
      if (phone) {
        await page.getByTestId('back').click();
        await page.locator(`[data-testid="group-item"][data-id="${groupId}"]`).waitFor();
      }
      // A new group's editor with a rule block.
      await page.getByTestId('group-new').click();
      await page.getByTestId('group-add-block').click();
      await page.getByTestId('rule-block').waitFor();
      await look('group-editor');
      await page.getByTestId('group-editor').getByRole('button', { name: walk.locale.startsWith('en') ? 'Cancel' : '取消' }).click();
      await page.getByTestId('group-editor').waitFor({ state: 'detached' });

      await go('#/health');
      await page.getByTestId('status-accounts').waitFor();
      await page.getByTestId('backup-create').click();
      await page.getByTestId('backup-item').first().waitFor();
      await page.getByTestId('cold-before').fill('2027-01-01');
      await page.getByTestId('cold-estimate').click();
      await page.getByTestId('cold-estimate-result').waitFor();
      await page.getByTestId('backup-item').first().scrollIntoViewIfNeeded();
      await look('health');
      // A confirmation keeps the keyboard inside it and gives it back after.
      const remove = page.getByTestId('backup-delete').first();
      await page.waitForFunction(() => document.querySelector('[data-testid="backup-delete"]')?.disabled === false);
      await remove.focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('confirm-dialog').waitFor();
      await look('confirm');
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        const inside = await page.evaluate(() => document.activeElement?.closest('[data-testid="confirm-dialog"]') != null);
        assert.ok(inside, `${walk.name}: ${key} stays in the dialog`);
      }
      await page.keyboard.press('Escape');
      await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'backup-delete', null, { timeout: 3000 });

      await go('#/settings');
      await page.getByTestId('llm-form').waitFor();
      await page.getByTestId('blacklist').waitFor();
      // This service has no update or feedback service: said, with nothing to press.
      await page.getByTestId('updates-off').waitFor();
      await page.getByTestId('feedback-off').waitFor();
      assert.equal(await page.getByTestId('update-check').count() + (await page.getByTestId('feedback-send').count()), 0);
      await look('settings');
      await page.getByTestId('signature-new').click();
      await page.getByTestId('template-new').click();
      await page.getByTestId('signature-form').waitFor();
      await page.getByTestId('template-form').waitFor();
      await look('settings-editors');

      await go('#/archive');
      await openMessage(page, 'Plain note');
      // A one-line bar above the body, opened on demand.
      const bar = page.locator('[data-testid="ai-panel"][data-folded="true"]');
      await bar.waitFor();
      const barBox = await box(bar);
      const bodyBox = await box(page.getByTestId('body-frame'));
      assert.ok(barBox.height <= 48, `${walk.name}: the folded panel is ${barBox.height} px high`);
      assert.ok(bodyBox.y - (barBox.y + barBox.height) < 32, `${walk.name}: the body starts at ${bodyBox.y}, right below the bar`);
      await page.getByTestId('ai-fold').click();
      // Without a rules file the panel says what classification needs, and where.
      assert.match(await page.getByTestId('ai-classification-off').textContent(), /classification\.yaml/);
      await page.getByTestId('ai-summarize').click();
      const summary = page.getByTestId('ai-summary-text');
      await summary.waitFor();
      assert.ok(await summary.evaluate((el) => el.closest('[aria-live]') != null), `${walk.name}: the summary is announced`);
      await look('ai-panel');

      if (phone) await page.getByTestId('back').click();
      if (phone) await page.getByTestId('menu').click();
      await page.getByTestId('compose').click();
      await page.getByTestId('composer').waitFor();
      await page.getByTestId('compose-schedule').click();
      await page.getByTestId('schedule-panel').waitFor();
      await page.getByTestId('compose-assist').click();
      await page.getByTestId('assist-panel').waitFor();
      // A file with a long name, as phones name photos.
      await page.getByTestId('compose-attach-input').setInputFiles({
        name: `IMG_20261214_080000_${'0'.repeat(40)}_quarterly-numbers-final-version.pdf`,
        mimeType: 'application/pdf',
        buffer: Buffer.from('%PDF-1.4\n'),
      });
      await page.getByTestId('compose-attachment').first().waitFor();
      await look('composer');
    } catch (err) {
      await screenshot(page, `fit-walk-${walk.name}-failed`);
      throw err;
    } finally {
      found.push(...problems.map((p) => `${walk.name}: ${p}`));
      await session.context.close();
    }
  }
  assert.deepEqual(found, []);
});

/**
 * Texts on the page that are not in its language: a text key or an unfilled
 * placeholder shown raw, and the other language's script outside what is
 * marked as content (`lang`, `translate="no"`, a mail body's frame). In
 * English that is Chinese; in Chinese, a lower-case Latin word (an option's
 * raw value such as "starttls", an icon's key, an English sentence), words
 * with digits or signs (addresses, paths, settings) and a few names aside.
 */
function languageProblems({ keys, lang }) {
  const out = [];
  const known = new Set(keys);
  // A text key, known or not (a missing one is shown as its key): dotted
  // words under one of the catalogues' areas.
  const areas = new Set(keys.map((k) => k.split('.')[0]));
  const keyLike = (text) => (text.match(/[a-z][A-Za-z]*(?:\.[A-Za-z_]+)+/g) ?? []).some((tok) => areas.has(tok.split('.')[0]));
  // Names and setting values the Chinese texts carry as they are.
  const allowed = new Set(['brevant', 'token', 'read', 'light', 'all', 'agent', 'provider']);
  const content = (el) => el.closest('body [lang], [translate="no"], iframe') !== null;
  const latin = (text) =>
    (text.match(/[A-Za-z0-9_./=@~:#%+&?-]+/g) ?? []).filter((tok) => /^[a-z]{3,}$/.test(tok) && !allowed.has(tok));
  const name = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ''}`;
  for (const el of document.querySelectorAll('body *')) {
    const shown = el.closest('select') ?? el;
    if (!shown.checkVisibility({ checkVisibilityCSS: true })) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    const attrs = ['aria-label', 'title', 'placeholder'].map((a) => el.getAttribute(a)).filter(Boolean);
    for (const text of [own, ...attrs]) {
      if (text === '') continue;
      if (known.has(text) || text.includes('{{')) out.push(`raw text "${text}" in ${name(el)}`);
      if (content(el)) continue;
      if (keyLike(text)) out.push(`text key in "${text.slice(0, 60)}" in ${name(el)}`);
      if (lang === 'en' && /[\u4e00-\u9fff]/.test(text)) out.push(`Chinese "${text.slice(0, 40)}" in ${name(el)}`);
      // After ": " a text quotes another party's words (a server's reply, the system's error).
      const ours = text.split(': ')[0];
      if (lang === 'zh' && latin(ours).length > 0) out.push(`English "${latin(ours).join(' ')}" in "${text.slice(0, 40)}" in ${name(el)}`);
    }
  }
  return out;
}

test('every screen shows its texts in the language of the page, in Chinese and in English', async () => {
  const keys = catalogueKeys();
  const allKeys = [...new Set([...keys.zh.keys(), ...keys.en.keys()])];
  // What the screens show when there is something to show: a group, a draft,
  // a send that failed, a backup, and a pack made from the group.
  const groups = (await api('GET', '/api/v2/mail-groups')).body.items.filter((g) => !g.built_in);
  const group =
    groups[0]?.id ??
    (await api('POST', '/api/v2/mail-groups', { name: 'Wang', icon: 'briefcase', rules: [{ field: 'sender', operator: 'contains', patterns: ['wang@example.test'] }] })).body.item.id;
  const draft = (await api('POST', '/api/v2/drafts', { to: ['li@example.test'], subject: 'Draft for the walk', body_text: 'Hello' })).body.id;
  const failing = (await api('POST', '/api/v2/drafts', { to: ['wang@example.test'], subject: 'Failed for the walk', body_text: 'Hi' })).body.id;
  await api('POST', `/api/v2/drafts/${failing}/send`, undefined, { 'X-Brevant-Confirm': `send_v2_draft:${failing}`, 'Content-Length': '0' });
  assert.equal((await api('POST', '/api/v2/backups', undefined, { 'Content-Length': '0' })).status < 300, true);
  const pack = await api('POST', '/api/v2/cold-archive/export', { group, password: 'walk-password' });
  assert.equal(pack.status, 200, JSON.stringify(pack.body));
  assert.ok(draft && failing);

  const found = [];
  for (const lang of ['zh', 'en']) {
    const session = await openPage(browser, { locale: lang === 'zh' ? 'zh-CN' : 'en-US' });
    const { page, problems } = session;
    const check = async (stop) => {
      for (const p of await page.evaluate(languageProblems, { keys: allKeys, lang })) {
        found.push(`${lang} ${stop}: ${p}`);
        console.error(found.at(-1));
      }
    };
    const go = async (hash, ready) => {
      await page.evaluate((h) => (window.location.hash = h), hash);
      await page.locator(ready).first().waitFor();
    };
    try {
      await page.goto(`${svc.url}/app/#/archive`);
      await page.getByTestId('message-row').first().waitFor();
      await check('archive');
      await openMessage(page, 'Plain note');
      await page.getByTestId('ai-fold').click();
      await page.getByTestId('ai-summary').waitFor();
      await check('reader');
      const views = ['inbox', 'unread', 'starred', 'sent', 'junk', 'trash', 'hidden'];
      for (const v of views) {
        await go(`#/${v}`, `[data-testid="nav-${v}"].active`);
        await page.locator('[data-testid="message-list"][data-state="ready"]').waitFor();
        await check(v);
      }
      await go('#/drafts', '[data-testid="draft-item"]');
      await check('drafts');
      await go('#/outbox', '[data-testid="outbox-item"]');
      await check('outbox');
      await go('#/contacts', '[data-testid="contact-item"]');
      await page.getByTestId('contact-item').first().click();
      await page.getByTestId('contact-detail').locator('h1').waitFor();
      await check('contact');
      await go(`#/groups?item=${encodeURIComponent(group)}`, '[data-testid="group-detail"]');
      await check('group');
      await page.getByTestId('group-edit').click();
      await page.getByTestId('group-editor').waitFor();
      await check('group-editor');
      await go('#/health', '[data-testid="pack-item"]');
      await page.getByTestId('backup-item').first().waitFor();
      await check('health');
      await go('#/accounts', '[data-testid="account-item"]');
      await page.getByTestId('account-add').click();
      await page.getByTestId('account-advanced').click();
      await page.getByTestId('account-smtp-security').waitFor();
      await check('accounts');
      await go('#/settings', '[data-testid="llm-form"]');
      await page.getByTestId('blacklist').waitFor();
      await check('settings');
      await page.getByTestId('compose').click();
      await page.getByTestId('composer').waitFor();
      await page.getByTestId('compose-schedule').click();
      await page.getByTestId('schedule-panel').waitFor();
      await check('composer');
      await page.getByTestId('compose-send').click();
      await page.getByTestId('compose-error').waitFor();
      await check('composer-refused');
      await page.getByTestId('compose-to').fill('li@example.test');
      await page.getByTestId('compose-send').click();
      await page.getByTestId('confirm-dialog').waitFor();
      await check('confirm-send');
      await page.getByTestId('confirm-cancel').click();
      await page.getByTestId('compose-discard').click();
      await page.getByTestId('confirm-dialog').waitFor();
      await page.getByTestId('confirm-ok').click();
      await page.getByTestId('composer').waitFor({ state: 'detached' });
    } catch (err) {
      await screenshot(page, `fit-language-${lang}-failed`);
      throw err;
    } finally {
      found.push(...cspProblems(problems).map((p) => `${lang}: ${p}`));
      await session.context.close();
    }
  }
  assert.deepEqual(found, []);
});
