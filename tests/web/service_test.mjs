// Browser tests of the interface served by the real service built from this
// tree. Flows whose routes the service does not serve yet are skipped with
// the route named, so they switch on as the routes land.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { launch, openPage, cspProblems, screenshot } from './support/browser.mjs';
import { hasCommand, startService } from './support/service.mjs';
import { documentCsp } from './support/stand_in_service.mjs';
import { freePort, mimeMail, missingPeers, startDovecot, startSmtp } from './support/peers.mjs';
import { addAccount, apiOf, eventually, serviceFetch, serviceOrSkip, syncToEnd } from './support/flow.mjs';

const bin = serviceOrSkip();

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

test('the interface is served under /app/ with its cache and security headers', async () => {
  const root = await fetch(`${svc.url}/`, { redirect: 'manual' });
  assert.equal(root.status, 307);
  assert.equal(root.headers.get('location'), '/app/');
  const index = await fetch(`${svc.url}/app/`);
  assert.equal(index.status, 200);
  assert.equal(index.headers.get('cache-control'), 'no-cache');
  const html = await index.text();
  // The document's own first-page script, allowed by its hash and nothing else.
  assert.equal(index.headers.get('content-security-policy'), documentCsp(html));
  assert.match(index.headers.get('content-security-policy'), /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; /);
  assert.equal(index.headers.get('x-frame-options'), 'DENY');
  const asset = /src="(\/app\/assets\/[^"]+\.js)"/.exec(html);
  assert.ok(asset, 'index.html names its hashed script');
  const js = await fetch(`${svc.url}${asset[1]}`);
  assert.equal(js.status, 200);
  assert.equal(js.headers.get('cache-control'), 'public, max-age=31536000, immutable');
  assert.match(js.headers.get('content-type') ?? '', /javascript/);

  // Browsers offer brotli first; the service answers gzip, which costs a few
  // milliseconds where brotli at the library's fixed quality costs hundreds.
  // The raw socket shows the coding as sent (fetch would decode it).
  for (const [offer, coding] of [
    ['gzip, deflate, br', 'gzip'],
    ['br', null],
    ['br, gzip;q=0', null],
    ['GZIP;q=0.5', 'gzip'],
  ]) {
    const head = await rawHead(svc.url, asset[1], { 'Accept-Encoding': offer });
    assert.equal(head.status, 200, offer);
    assert.equal(head.headers['content-encoding'] ?? null, coding, `offered "${offer}"`);
  }
});

/** Status and headers of a GET, read from the socket without decoding the body. */
function rawHead(base, path, headers) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.get({ hostname, port, path, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on('error', reject);
  });
}

test('the page signs in by loopback trust and renders without a CSP violation', async () => {
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/inbox`);
    await page.getByTestId('nav-inbox').waitFor();
    await page.getByTestId('message-list').waitFor();
    await page.getByTestId('message-list').and(page.locator('[data-state="ready"]')).waitFor();
    await screenshot(page, 'service-inbox');
    // The page names its own icon, served beside it (else the browser asks
    // the service's root for one it does not have).
    const icon = await page.evaluate(async () => {
      const href = document.querySelector('link[rel="icon"]')?.getAttribute('href');
      if (!href) return null;
      const res = await fetch(href);
      return { href, status: res.status, type: res.headers.get('content-type') };
    });
    assert.deepEqual(icon, { href: '/app/favicon.svg', status: 200, type: 'image/svg+xml' });
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});

// `brevant ui` hands this run's bootstrap address to the system browser
// (xdg-open); a stand-in first on PATH records it. An API token is configured,
// so loopback trust is off: a second use of the address has no other way in
// and its refusal shows.
test('the bootstrap address from "ui" signs in once', async (t) => {
  if (!hasCommand(bin, ['ui'])) return t.skip('this build has no "ui" command that hands the browser its address');
  const apiToken = 'a'.repeat(40);
  const ui = await startService({ bin, ui: true, env: { BREVANT_API_TOKEN: apiToken } });
  const first = await openPage(browser);
  const second = await openPage(browser);
  try {
    const address = await ui.bootstrapUrl();
    const opened = new URL(address);
    const token = opened.searchParams.get('bootstrap');
    assert.ok(token, 'the browser address carries the token');
    assert.equal(`${opened.origin}${opened.pathname}`, `${ui.url}/app/`);
    assert.ok(ui.output().includes(`opening ${ui.url}/app/\n`), 'the launcher says what it opens');
    assert.ok(!ui.output().includes(token), 'the printed output never shows the token');

    await first.page.goto(address);
    await first.page.getByTestId('message-list').and(first.page.locator('[data-state="ready"]')).waitFor();
    assert.equal(new URL(first.page.url()).searchParams.get('bootstrap'), null, 'token removed from the address bar');
    // The cookie session answers reads and, with its CSRF token, writes.
    const session = await first.page.evaluate(async () => {
      const me = await (await fetch('/api/v1/session')).json();
      const post = (headers) => fetch('/api/v2/messages/read-all', { method: 'POST', headers }).then((r) => r.status);
      return { me, bare: await post({}), csrf: await post({ 'X-CSRF-Token': me.csrf_token }) };
    });
    assert.equal(session.me.authenticated, true);
    assert.equal(typeof session.me.csrf_token, 'string', 'a browser session, not loopback or token mode');
    assert.equal(session.bare, 403, 'a write without the CSRF header is refused');
    assert.equal(session.csrf, 200);

    // The same address in another browser: the spent token is refused and
    // the API-token form asks for another way in.
    const logins = [];
    second.page.on('response', (res) => {
      if (res.url().endsWith('/api/v1/session') && res.request().method() === 'POST') logins.push(res.status());
    });
    await second.page.goto(address);
    await second.page.getByTestId('token-form').waitFor();
    assert.match(await second.page.getByTestId('login-error').textContent(), /登录凭证无效/);
    assert.deepEqual(logins, [401]);
    // The refusal counted as a failed login: nine more fill the limit of ten
    // in a minute, and then even the right API token is turned away.
    const login = (body) =>
      fetch(`${ui.url}/api/v1/session`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    for (let i = 0; i < 9; i++) assert.equal((await login({ bootstrap_token: token })).status, 401);
    assert.equal((await login({ api_token: apiToken })).status, 429);
    assert.deepEqual(cspProblems(first.problems), []);
    assert.deepEqual(cspProblems(second.problems), []);
  } finally {
    await first.context.close();
    await second.context.close();
    await ui.stop();
  }
});

test('the message list opens and pages', async (t) => {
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
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/accounts`);
    await page.getByText('还没有账户').waitFor();
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});

// The whole path a user takes, against Dovecot and the recording SMTP peer.
test('add an account, sync, find by a Chinese word, open, reply and send once; removed, its mail is read until purged', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  const imap = await startDovecot({ user: 'me@example.test', password: 'secret' });
  const smtp = await startSmtp({ user: 'me@example.test', password: 'secret' });
  // The service verifies IMAP certificates against the system's trust store:
  // this one is told to trust the test server's own certificate.
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile } });
  const { page, context, problems } = await openPage(browser);
  try {
    imap.save(
      'From: =?UTF-8?B?546L5bCP5piO?= <wang@example.test>\r\nTo: me@example.test\r\nSubject: =?UTF-8?B?5YWz5LqO5bm057uI5oC757uT55qE6YCa55+l?=\r\n' +
        'Message-ID: <e2e-1@example.test>\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n' +
        'Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n' +
        '<p id="body-para">请各部门在周五前提交年终总结。</p><img src="https://tracker.example.test/p.png"><img src="http://images.example.test/x.gif">\r\n',
    );
    await page.goto(`${mail.url}/app/#/accounts`);
    await page.getByTestId('account-add').click();
    await page.getByTestId('account-email').fill('me@example.test');
    // Leaving the address field asks for detection; the advanced part is
    // opened by hand before any answer can open it too.
    await page.getByTestId('account-advanced').click();
    await page.getByTestId('account-password').fill('secret');
    await page.getByTestId('account-imap-server').fill(imap.host);
    await page.getByTestId('account-imap-port').fill(String(imap.port));
    await page.getByTestId('account-smtp-server').fill('127.0.0.1');
    await page.getByTestId('account-smtp-port').fill(String(smtp.port));
    await page.getByTestId('account-smtp-security').selectOption('plain');
    await page.getByTestId('account-save').click();
    // The login test runs before the account is saved: a refusal is shown in the form.
    const added = page.getByTestId('account-item').filter({ hasText: 'me@example.test' });
    await added.or(page.getByTestId('account-error')).first().waitFor({ timeout: 60000 });
    assert.deepEqual(await page.getByTestId('account-error').allTextContents(), []);
    await added.waitFor();

    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 120000 });
    assert.equal(await page.getByTestId('sync-status').getAttribute('data-status'), 'succeeded');

    await page.getByTestId('nav-archive').click();
    await page.getByTestId('search').fill('年终');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="message-row"]').length === 1);
    await screenshot(page, 'service-list');
    await page.getByTestId('message-row').click();
    await page.getByTestId('reader-subject').filter({ hasText: '关于年终总结的通知' }).waitFor();
    await page.frameLocator('[data-testid="body-frame"]').locator('p').first().waitFor();
    assert.match(await page.getByTestId('images-blocked').textContent(), /2/);
    await screenshot(page, 'service-message');
    const id = Number(await page.getByTestId('reader').getAttribute('data-id'));

    await page.getByTestId('reply').click();
    await page.getByTestId('compose-body').fill('收到。');
    await page.getByTestId('compose-send').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached', timeout: 60000 });
    await new Promise((r) => setTimeout(r, 1000));
    const got = smtp.received();
    assert.equal(got.length, 1, 'the reply reached the SMTP peer once');
    assert.deepEqual(got[0].envelope.rcpt_tos, ['wang@example.test']);
    assert.equal(got[0].envelope.login, 'me@example.test');

    // The notification deep link opens the same message.
    await page.goto(`${mail.url}/app/#/archive?id=${id}&acct=me%40example.test`);
    await page.locator(`[data-testid="reader"][data-id="${id}"]`).waitFor();

    // Removed without purge: the mail stays readable under the account, which
    // the selector names as removed, until the accounts page purges it.
    await page.getByTestId('nav-accounts').click();
    await page.getByTestId('account-remove').click();
    await page.getByTestId('confirm-ok').click();
    const kept = page.getByTestId('retained-account').filter({ hasText: 'me@example.test' });
    await kept.waitFor();
    // The message it fetched and the reply sent from it.
    assert.match(await kept.textContent(), /2 封归档邮件/);
    await screenshot(page, 'service-retained-account');
    assert.equal(await page.getByTestId('scope').locator('option[value="me@example.test"]').textContent(), 'me@example.test（已移除）');
    await page.getByTestId('scope').selectOption('me@example.test');
    await page.getByTestId('nav-archive').click();
    await page.waitForFunction(() => {
      const list = document.querySelector('[data-testid="message-list"]');
      return list?.dataset.state === 'ready' && JSON.parse(list.dataset.query ?? '{}').account === 'me@example.test';
    });
    await page.getByTestId('message-row').filter({ hasText: '关于年终总结的通知' }).first().waitFor();

    await page.getByTestId('nav-accounts').click();
    await kept.getByTestId('retained-purge').click();
    await page.getByTestId('confirm-ok').click();
    await kept.waitFor({ state: 'detached' });
    const left = await serviceFetch(`${mail.url}/api/v2/accounts/retained`);
    assert.deepEqual(await left.json(), { items: [] });
    assert.equal(await page.getByTestId('scope').locator('option[value="me@example.test"]').textContent(), 'me@example.test', 'no longer listed as kept');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await mail.stop();
    await smtp.stop();
    await imap.stop();
  }
});

// Under loopback trust there is no password to ask for again, so signing out
// shows a page of its own rather than the same workbench at once.
test('signing out under loopback trust says so and signs in again on request', async () => {
  const { page, context, problems } = await openPage(browser);
  try {
    await page.goto(`${svc.url}/app/#/inbox`);
    await page.getByTestId('message-list').waitFor();
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.getByTestId('signed-out').waitFor();
    assert.equal(await page.getByTestId('message-list').count(), 0);
    await screenshot(page, 'service-signed-out');
    await page.getByTestId('sign-in-again').click();
    await page.getByTestId('message-list').waitFor();
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
  }
});

// A loopback relay in front of the IMAP server that passes the first `limit`
// bytes the server sends on each connection and holds the rest until
// release(): a sync stands still in the middle of a mailbox's fetch. TLS goes
// through untouched.
async function startHoldingRelay(port, limit) {
  const state = { held: false, waiting: [] };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    let sent = 0;
    client.on('data', (d) => upstream.write(d));
    upstream.on('data', (d) => {
      if (state.released || sent + d.length <= limit) {
        sent += d.length;
        client.write(d);
        return;
      }
      const room = Math.max(0, limit - sent);
      sent += room;
      if (room > 0) client.write(d.subarray(0, room));
      upstream.pause();
      state.held = true;
      state.waiting.push(() => {
        client.write(d.subarray(room));
        upstream.resume();
      });
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    held: () => state.held,
    release() {
      state.released = true;
      for (const go of state.waiting.splice(0)) go();
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

// One big mailbox on its first sync: the count of fetched messages moves
// while that mailbox is fetched, not only once it is done.
test('a first sync of one big mailbox shows its count while the mailbox is fetched', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  const imap = await startDovecot({ user: 'me@example.test', password: 'secret' });
  const count = 160;
  const body = '这是一封用来撑大邮箱的长邮件。'.repeat(200);
  for (let i = 0; i < count; i++) {
    imap.save(
      mimeMail({ from: 'zhao@example.test', to: 'me@example.test', subject: `大邮箱 ${i}`, id: `big-${i}`, date: 'Mon, 14 Dec 2026 08:00:00 +0000', body }),
    );
  }
  // Some 9 KB a message: the relay holds past about half of them.
  const relay = await startHoldingRelay(imap.port, 700 * 1024);
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile } });
  const api = apiOf(() => mail.url);
  const { page, context, problems } = await openPage(browser);
  try {
    await addAccount(api, { email: 'me@example.test', imap_server: imap.host, imap_port: relay.port, smtp_port: await freePort() });
    await page.goto(`${mail.url}/app/#/accounts`);
    await page.getByTestId('sync-now').click();
    await eventually('the relay holding the fetch', () => relay.held(), 60000);
    // Held in INBOX: no mailbox is done with mail, yet the count has moved.
    const running = page.locator('[data-testid="sync-status"][data-status="running"]');
    const progress = async () => {
      const m = /(\d+)\/(\d+) 个邮箱，已获取 (\d+) 封/.exec((await running.textContent({ timeout: 2000 }).catch(() => '')) ?? '');
      return m && { done: Number(m[1]), total: Number(m[2]), fetched: Number(m[3]) };
    };
    let shown;
    try {
      shown = await eventually('a count while the mailbox is fetched', async () => {
        const p = await progress();
        return p && p.fetched > 0 && p;
      }, 10000);
    } finally {
      relay.release();
    }
    assert.ok(shown.fetched < count, JSON.stringify(shown));
    assert.ok(shown.done < shown.total, JSON.stringify(shown));
    await screenshot(page, 'service-sync-count');
    await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 120000 });
    assert.equal(await page.getByTestId('sync-status').getAttribute('data-status'), 'succeeded');
    assert.match(await page.getByTestId('sync-status').textContent(), new RegExp(String(count)));
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    relay.release();
    await context.close();
    await mail.stop();
    await relay.stop();
    await imap.stop();
  }
});

// The sanitiser keeps no dir attribute of a mail's own, so the reading
// document must find the direction in the text: an Arabic mail runs and is
// aligned right to left, an English one left to right.
test('an Arabic HTML mail with no direction of its own reads right to left in the reading pane, an English one left to right', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  const imap = await startDovecot({ user: 'me@example.test', password: 'secret' });
  const mails = [
    { id: 'rtl-ar', subject: 'رسالة عربية', body: '<p>مرحبا بالعالم. هذه رسالة قصيرة.</p><div>سطر ثان.</div>', dir: 'rtl' },
    { id: 'rtl-en', subject: 'An English mail', body: '<p>Hello world. A short mail.</p><div>A second line.</div>', dir: 'ltr' },
  ];
  for (const m of mails) {
    imap.save(mimeMail({ from: 'maryam@example.test', to: 'me@example.test', subject: m.subject, id: m.id, date: 'Mon, 14 Dec 2026 08:00:00 +0000', body: m.body, html: true }));
  }
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile } });
  const api = apiOf(() => mail.url);
  const { page, context, problems } = await openPage(browser);
  try {
    await addAccount(api, { email: 'me@example.test', imap_server: imap.host, imap_port: imap.port, smtp_port: await freePort() });
    await syncToEnd(api);
    const listed = (await api('GET', '/api/v2/messages?limit=10')).body.items;
    for (const m of mails) {
      const id = listed.find((x) => x.subject === m.subject)?.id;
      assert.ok(id, `"${m.subject}" was fetched`);
      await page.goto(`${mail.url}/app/#/archive?id=${id}`);
      await page.locator(`[data-testid="reader"][data-id="${id}"]`).waitFor();
      const blocks = page.frameLocator('[data-testid="body-frame"]').locator('p, div');
      await blocks.first().waitFor();
      // Each block's direction, and on which side its text sits: the gaps
      // between the text and the block's left and right edges.
      const laid = await blocks.evaluateAll((els) =>
        els.map((el) => {
          const box = el.getBoundingClientRect();
          const range = el.ownerDocument.createRange();
          range.selectNodeContents(el);
          const text = range.getBoundingClientRect();
          return { dir: getComputedStyle(el).direction, left: text.left - box.left, right: box.right - text.right };
        }),
      );
      assert.equal(laid.length, 2, m.subject);
      for (const block of laid) {
        assert.equal(block.dir, m.dir, `${m.subject}: ${JSON.stringify(laid)}`);
        const [near, far] = m.dir === 'rtl' ? [block.right, block.left] : [block.left, block.right];
        assert.ok(near < 2 && far > 40, `${m.subject} aligned to its ${m.dir === 'rtl' ? 'right' : 'left'}: ${JSON.stringify(laid)}`);
      }
    }
    await screenshot(page, 'service-rtl-html');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await mail.stop();
    await imap.stop();
  }
});
