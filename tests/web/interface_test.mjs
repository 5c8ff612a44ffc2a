// Browser tests of the built interface against the stand-in service: sign-in,
// the list, search, the reading pane, deep links, compose and send, accounts,
// sync progress and the desktop contract. No test may see a CSP violation.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, launch, openPage, cspProblems, screenshot, missingPrerequisite, STATIC_DIR } from './support/browser.mjs';
import { startStandIn } from './support/stand_in_service.mjs';
import { eventually, skipIf } from './support/flow.mjs';

skipIf(missingPrerequisite());

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function withService(opts, fn) {
  const svc = await startStandIn({ staticDir: STATIC_DIR, ...opts });
  const session = await openPage(browser, opts.page);
  try {
    await fn(svc, session);
    assert.deepEqual(cspProblems(session.problems), [], 'no CSP violation or page error');
  } finally {
    await session.context.close();
    await svc.close();
  }
}

function writes(svc) {
  return svc.state.requests.filter((r) => !['GET', 'HEAD'].includes(r.method));
}

test('the bootstrap token signs in once and leaves the address bar', async () => {
  await withService({ requiresToken: true }, async (svc, { page, context }) => {
    const token = svc.bootstrapToken();
    await page.goto(`${svc.url}/app/?bootstrap=${token}&frame=app#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('bootstrap'), null, 'token removed from the address');
    assert.equal(url.searchParams.get('frame'), 'app', 'frame=app kept');
    assert.equal(url.hash, '#/inbox');
    const logins = svc.state.requests.filter((r) => r.path === '/api/v1/session' && r.method === 'POST');
    assert.equal(logins.length, 1);
    assert.deepEqual(JSON.parse(logins[0].body), { bootstrap_token: token });

    // The same address in a fresh browser: the token is spent, the service
    // wants an API token, so the token form shows with the refusal.
    const other = await openPage(browser);
    try {
      await other.page.goto(`${svc.url}/app/?bootstrap=${token}`);
      await other.page.getByTestId('token-form').waitFor();
      assert.match(await other.page.getByTestId('login-error').textContent(), /登录凭证无效/);
      await other.page.getByTestId('token-input').fill('x'.repeat(40));
      await other.page.getByRole('button', { name: '登录' }).click();
      await other.page.getByTestId('message-row').first().waitFor();
    } finally {
      await other.context.close();
    }
    void context;
  });
});

test('an ended session brings back the sign-in form', async () => {
  await withService({ requiresToken: true }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    svc.state.sessions.clear(); // the service restarted
    // The next request finds the session gone: a view's list, or the
    // sidebar's counts if they ask first (the link may be gone by then).
    await page.evaluate(() => (window.location.hash = '#/archive'));
    await page.getByTestId('token-form').waitFor();
  });
});

// Without a bootstrap token the first list page is asked for beside the
// session check; refused for want of a session, that answer must neither
// start a second sign-in nor stand in for the list once signed in.
test('opened without a session where a token is needed: one sign-in, then the list', async () => {
  await withService({ requiresToken: true }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/#/inbox`);
    await page.getByTestId('token-form').waitFor();
    const early = svc.state.requests.filter((r) => r.path === '/api/v2/messages');
    assert.ok(early.length >= 1, 'the first page was asked for while signing in');
    await page.waitForTimeout(300);
    const checks = svc.state.requests.filter((r) => r.path === '/api/v1/session' && r.method === 'GET');
    assert.equal(checks.length, 1, 'the refused list page started no second sign-in');
    await page.getByTestId('token-input').fill('x'.repeat(40));
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByTestId('message-row').first().waitFor();
    assert.equal(await page.getByTestId('list-error').count(), 0);
  });
});

test('writes carry the CSRF token and a declared length', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().click();
    await page.getByTestId('reader').waitFor();
    await page.getByTestId('toggle-star').click();
    await page.getByTestId('toggle-star').filter({ hasText: '取消星标' }).waitFor();
    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"][data-status="succeeded"]').waitFor();
    const session = svc.state.requests.find((r) => r.path === '/api/v1/session' && r.method === 'POST');
    assert.ok(session);
    const w = writes(svc).filter((r) => r.path.startsWith('/api/v2/'));
    assert.ok(w.length >= 2, 'state change and sync start were sent');
    for (const r of w) {
      assert.ok(r.headers['x-csrf-token'], `${r.method} ${r.path} carries the CSRF header`);
      assert.ok(r.headers['content-length'] !== undefined, `${r.method} ${r.path} declares its length`);
    }
  });
});

test('the list pages by keyset while the DOM holds only the visible rows', async () => {
  await withService({ messages: 5000 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive`);
    await page.getByTestId('message-row').first().waitFor();
    assert.match(await page.getByTestId('list-total').textContent(), /5000/);
    await page.getByTestId('message-row').nth(2).click();
    await page.getByTestId('reader').waitFor();
    await screenshot(page, 'list');
    const list = page.getByTestId('message-list');
    for (let i = 0; i < 6; i++) {
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.waitForTimeout(150);
    }
    const pages = svc.state.requests.filter((r) => r.path === '/api/v2/messages');
    assert.ok(pages.length >= 3, `several pages loaded (${pages.length})`);
    assert.ok(pages.slice(1).every((r) => new URLSearchParams(r.query).get('cursor')), 'later pages use the cursor');
    const rendered = await page.getByTestId('message-row').count();
    assert.ok(rendered < 60, `only visible rows rendered (${rendered})`);
  });
});

test('a two-character Chinese search finds the message and its body opens sandboxed', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive`);
    await page.getByTestId('message-row').first().waitFor();
    const search = page.getByTestId('search');
    await search.fill('年终');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="message-row"]').length === 1);
    const sent = svc.state.requests.filter((r) => r.path === '/api/v2/messages').pop();
    assert.equal(new URLSearchParams(sent.query).get('q'), '年终');
    await page.getByTestId('message-row').click();
    await page.getByTestId('reader-subject').filter({ hasText: '关于年终总结的通知' }).waitFor();
    const frame = page.getByTestId('body-frame');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin allow-popups allow-popups-to-escape-sandbox');
    const body = page.frameLocator('[data-testid="body-frame"]').locator('#body-para');
    await body.waitFor();
    assert.match(await body.textContent(), /年终总结/);
    assert.match(await page.getByTestId('images-blocked').textContent(), /2/);
    assert.equal(await page.getByTestId('save-all').count(), 0, 'no bridge, no batch save');
    // Opening an unread message marks it read.
    const msg = svc.state.messages.find((m) => m.id === 7);
    assert.equal(msg.state.is_read, true);
    await screenshot(page, 'message');
  });
});

test('a deep link opens a message on a later page of its view', async () => {
  await withService({ messages: 400 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    await page.evaluate(() => (window.location.hash = '#/archive?id=123&acct=me%40example.test'));
    await page.locator('[data-testid="reader"][data-id="123"]').waitFor();
    await page.locator('[data-testid="message-row"][data-id="123"].selected').waitFor();
    const locate = svc.state.requests.find((r) => r.path === '/api/v2/messages/123/locate');
    assert.ok(locate, 'the page located the message');
    assert.equal(new URLSearchParams(locate.query).get('target_account'), 'me@example.test');
    const pageReq = svc.state.requests.filter((r) => r.path === '/api/v2/messages').pop();
    assert.ok(new URLSearchParams(pageReq.query).get('cursor'), 'the located page was loaded by its cursor');
    assert.equal(await page.getByTestId('scope').inputValue(), 'me@example.test');
  });
});

test('reply is sent once, after a confirmation that names the recipients', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    await page.getByTestId('reply').click();
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-to').inputValue(), 'wang@example.test');
    assert.match(await page.getByTestId('compose-subject').inputValue(), /^Re: /);
    await page.getByTestId('compose-body').fill('收到，谢谢！');
    await page.getByTestId('compose-send').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /wang@example\.test/);
    // Cancelling sends nothing.
    await page.getByTestId('confirm-cancel').click();
    assert.equal(svc.state.outbox.length, 0);
    await page.getByTestId('compose-send').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    assert.equal(svc.state.outbox.length, 1);
    const sent = svc.state.outbox[0];
    assert.deepEqual(sent.to, ['wang@example.test']);
    assert.equal(sent.body_text, '收到，谢谢！');
    assert.equal(sent.in_reply_to, '<m3@example.test>');
    const sendReq = svc.state.requests.find((r) => r.path.endsWith('/send'));
    assert.equal(sendReq.headers['x-brevant-confirm'], `send_v2_draft:${sent.id}`);
  });
});

test('adding an account detects servers and shows refusals by their code', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/accounts`);
    await page.getByTestId('account-add').click();
    await page.getByTestId('account-email').fill('new@qq.com');
    await page.getByTestId('account-password').click();
    await page.getByTestId('detection').filter({ hasText: 'QQ 邮箱' }).waitFor();
    // A wrong password fails the login test: our text for the code.
    await page.getByTestId('account-password').fill('wrong');
    await page.getByTestId('account-advanced').click();
    await page.getByTestId('account-imap-server').fill('imap.qq.com');
    await page.getByTestId('account-save').click();
    await page.getByTestId('account-error').filter({ hasText: 'IMAP 连接测试失败' }).waitFor();
    // English texts for the same code.
    await page.getByTestId('lang').click();
    await page.getByTestId('account-save').click();
    await page.getByTestId('account-error').filter({ hasText: 'IMAP login test failed' }).waitFor();
    await page.getByTestId('account-password').fill('secret');
    await page.getByTestId('account-save').click();
    await page.getByTestId('account-item').filter({ hasText: 'new@qq.com' }).waitFor();
    const create = svc.state.requests.filter((r) => r.path === '/api/v2/accounts' && r.method === 'POST').pop();
    const body = JSON.parse(create.body);
    assert.equal(body.probe, true);
    assert.equal(body.imap_port, undefined, 'an empty port is left to detection');
  });
});

test('removing an account with purge sends the exact confirmation phrase', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/accounts`);
    await page.getByTestId('account-remove').click();
    await page.getByTestId('purge').check();
    await page.getByTestId('confirm-ok').click();
    await page.getByText('还没有账户').waitFor();
    const d = svc.state.requests.find((r) => r.method === 'DELETE' && r.path.startsWith('/api/v2/accounts/'));
    assert.equal(new URLSearchParams(d.query).get('purge'), 'true');
    assert.equal(d.headers['x-brevant-confirm'], 'purge_account:me@example.test');
  });
});

test('an account the registry file holds wrongly says where, and a file that cannot be read says so', async () => {
  await withService({}, async (svc, { page }) => {
    const damaged = {
      ...svc.state.accounts[0],
      email: 'other@example.test',
      smtp_security: 'TLS',
      problems: [{ entry: 2, line: 8, field: 'smtp_security', message: 'accounts.yaml 第 8 行（第 2 个账户，smtp_security）: other@example.test: 未知 smtp_security: TLS' }],
    };
    const unreadable = { items: [], registry_error: '不支持的 accounts.yaml 版本: 2' };
    let answer = { items: [{ ...svc.state.accounts[0], problems: [] }, damaged], registry_error: null };
    await page.route('**/api/v2/accounts', (route) =>
      route.request().method() === 'GET' ? route.fulfill({ json: answer }) : route.continue(),
    );
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/accounts`);
    const items = page.getByTestId('account-item');
    await items.nth(1).waitFor();
    assert.equal(await items.nth(0).getByTestId('account-problem').count(), 0, 'a sound entry shows no problem');
    const problem = items.nth(1).getByTestId('account-problem');
    assert.match(await problem.textContent(), /第 8 行.*smtp_security.*未知 smtp_security: TLS/);
    // Editing offers a mode the service takes, not the wrong one.
    await items.nth(1).getByRole('button', { name: '修改' }).click();
    assert.equal(await page.getByTestId('account-smtp-security').inputValue(), 'auto');
    await page.getByRole('button', { name: '取消' }).click();

    answer = unreadable;
    await page.reload();
    await page.getByTestId('accounts-registry-error').filter({ hasText: '不支持的 accounts.yaml 版本: 2' }).waitFor();
    assert.equal(await page.getByText('还没有账户').count(), 0, 'no invitation to start afresh');
  });
});

test('switching to another account closes a mail of the first, saying so, and never calls it gone', async () => {
  await withService({ messages: 10 }, async (svc, { page }) => {
    const OTHER = 'other@example.test';
    svc.state.accounts.push({ ...svc.state.accounts[0], email: OTHER, label: 'Other' });
    svc.state.messages.find((x) => x.id === 4).account = OTHER;
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=4`);
    await page.locator('[data-testid="reader"][data-id="4"]').waitFor();
    await page.getByTestId('scope').selectOption('me@example.test');
    await page.getByTestId('toast').filter({ hasText: '打开的邮件不属于账户 me@example.test' }).waitFor();
    await page.locator('[data-testid="reader"][data-id="4"]').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('reader-error').count(), 0, 'no false "gone"');
    const scoped = () => svc.state.requests.filter((r) => r.path === '/api/v2/messages/4' && /account=me/.test(r.query ?? '')).length;
    const asked = scoped();
    const lists = () => svc.state.requests.filter((r) => r.path === '/api/v2/messages').length;
    const before = lists();
    await page.evaluate(() => window.dispatchEvent(new Event('archive-sync-finished')));
    await eventually('the view refreshed', () => lists() > before);
    assert.equal(scoped(), asked, 'the mail is not asked for again in the wrong scope');
  });
});

test('a removed account’s scope offers only what works on kept mail, and a reply from it waits for an account to be chosen', async () => {
  await withService({ messages: 10 }, async (svc, { page }) => {
    const GONE = 'gone@example.test';
    svc.state.retained = [{ email: GONE, message_count: 1 }];
    svc.state.messages.find((x) => x.id === 4).account = GONE;
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=4&acct=${GONE}`);
    await page.locator('[data-testid="reader"][data-id="4"]').waitFor();
    assert.equal(await page.getByTestId('scope').inputValue(), GONE);
    for (const offered of ['toggle-read', 'toggle-star', 'toggle-hidden', 'reply']) assert.equal(await page.getByTestId(offered).count(), 1, offered);
    assert.equal(await page.locator('a.button[download]').count(), 1, 'the export of its bytes');
    for (const server of ['move', 'not-junk', 'sync-now']) assert.equal(await page.getByTestId(server).count(), 0, server);
    await page.getByTestId('row-check').first().click();
    await page.getByTestId('bulk-bar').waitFor();
    assert.equal(await page.getByTestId('bulk-move').count(), 0, 'no move on its server from the list');

    await page.getByTestId('reply').click();
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-account').inputValue(), '');
    await page.getByTestId('compose-choose-account').waitFor();
    await page.getByTestId('compose-body').fill('用另一个账户回复。');
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-error').filter({ hasText: '请选择用哪个账户发送' }).waitFor();
    assert.equal(svc.state.drafts.size, 0, 'nothing sent to the service under some other account');
    await page.getByTestId('compose-account').selectOption('me@example.test');
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    const [draft] = [...svc.state.drafts.values()];
    assert.equal(draft.account, 'me@example.test');
    assert.equal(draft.body_text, '用另一个账户回复。');
  });
});

test('errors show our text for known codes and the service message for unknown ones', async () => {
  await withService({ goneIds: [999999] }, async (svc, { page }) => {
    // An id that is gone (a cold-archive delete, a restore): one plain
    // sentence, and asked for once, not again on every refresh of the view.
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=999999`);
    await page.getByTestId('reader-error').filter({ hasText: '这封邮件已不在档案中' }).waitFor();
    const askedForIt = () => svc.state.requests.filter((r) => r.path.startsWith('/api/v2/messages/999999')).length;
    const lists = () => svc.state.requests.filter((r) => r.path === '/api/v2/messages').length;
    await page.waitForFunction(() => !window.location.hash.includes('id='));
    const before = { asked: askedForIt(), lists: lists() };
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => window.dispatchEvent(new Event('archive-sync-finished')));
      await eventually('the view refreshed', () => lists() > before.lists + i);
    }
    assert.equal(askedForIt(), before.asked, 'the gone id is not asked for again');
    assert.ok(before.asked <= 3, `asked once each for its detail, its conversation and its place (${before.asked})`);
    await page.getByTestId('reader-error').filter({ hasText: '这封邮件已不在档案中' }).waitFor();
    // A known code whose text wraps the service's message.
    svc.state.syncJob = { job_id: 'x', status: 'running' };
    await page.getByTestId('sync-now').click();
    await page.getByTestId('sync-status').filter({ hasText: '无法开始同步：已有同步任务进行中' }).waitFor();
    // A code the interface does not know: the service's message as sent, also in English.
    await page.evaluate(() => (window.location.hash = '#/accounts'));
    await page.getByTestId('lang').click();
    await page.getByTestId('account-add').click();
    await page.getByTestId('account-email').fill('me@slow.test');
    await page.getByTestId('account-password').click();
    await page.getByTestId('account-error').filter({ hasText: '域名解析超时，请稍后重试' }).waitFor();
  });
});

test('the desktop bridge gets menu labels and page events drive the page', async () => {
  const initScript = () => {
    window.__bridgeCalls = [];
    window.webkit = { messageHandlers: { brevant: { postMessage: (m) => window.__bridgeCalls.push(m) } } };
  };
  await withService({ page: { initScript } }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}&frame=app#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    const calls = await page.evaluate(() => window.__bridgeCalls);
    const labels = calls.filter((c) => c.method === 'apply_menu_labels');
    assert.equal(labels.length, 1);
    assert.equal(labels[0].args.lang, 'zh');
    assert.equal(Object.keys(labels[0].args.labels).length, 36);
    assert.equal(labels[0].args.labels['menu.go.allMail'], '全部邮件');
    assert.equal(await page.locator('.topstrip').count(), 0, 'frameless form hides the title strip');
    // The title strip region starts a window drag.
    await page.mouse.move(600, 10);
    await page.mouse.down();
    await page.mouse.up();
    assert.ok((await page.evaluate(() => window.__bridgeCalls)).some((c) => c.method === 'begin_window_drag'));
    // Menu events.
    await page.evaluate(() => window.dispatchEvent(new Event('menu-compose')));
    await page.getByTestId('composer').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    await page.evaluate(() => (window.location.hash = '#/junk'));
    await page.getByTestId('nav-junk').and(page.locator('.active')).waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('menu-help')));
    await page.getByTestId('help').waitFor();
    // Switching the language pushes the English labels.
    await page.keyboard.press('Escape');
    await page.getByTestId('lang').click();
    // Pushed once the page has drawn itself in the other language.
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.method === 'apply_menu_labels').at(-1)?.args.lang === 'en');
    const after = (await page.evaluate(() => window.__bridgeCalls)).filter((c) => c.method === 'apply_menu_labels');
    assert.equal(after.at(-1).args.lang, 'en');
    assert.equal(after.at(-1).args.labels['menu.go.allMail'], 'All Mail');
  });
});

test('attachments are saved through the bridge into the folder the shell picks', async () => {
  const initScript = () => {
    window.__bridgeCalls = [];
    const answer = (detail) => setTimeout(() => window.dispatchEvent(new CustomEvent('brevant-bridge-result', { detail })), 10);
    window.webkit = {
      messageHandlers: {
        brevant: {
          postMessage: (m) => {
            window.__bridgeCalls.push(m);
            const id = m.args.request_id;
            if (m.method === 'pick_directory') answer({ requestId: id, event: 'picked', directory: '/tmp/保存' });
            if (m.method === 'save_attachments') {
              answer({ requestId: 'someone-else', event: 'done', directory: '/x', written: [], failed: [] });
              answer({ requestId: id, event: 'done', directory: '/tmp/保存', written: [{ itemId: 5007 }], failed: [] });
            }
          },
        },
      },
    };
  };
  await withService({ page: { initScript } }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=7`);
    await page.getByTestId('save-all').click();
    await page.getByText('已保存 1 个附件到 /tmp/保存，失败 0 个').waitFor();
    const save = (await page.evaluate(() => window.__bridgeCalls)).find((c) => c.method === 'save_attachments');
    assert.equal(save.args.directory, '/tmp/保存');
    assert.deepEqual(save.args.items, [{ id: 5007, url: `${svc.url}/api/v2/parts/5007/content`, filename: '年终总结.pdf' }]);
  });
});

test('the keyboard moves through the list and acts on the open message', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive`);
    await page.getByTestId('message-row').first().waitFor();
    await page.keyboard.press('j');
    await page.locator('[data-testid="reader"][data-id="1"]').waitFor();
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.keyboard.press('k');
    await page.locator('[data-testid="reader"][data-id="2"]').waitFor();
    await page.keyboard.press('s');
    await page.getByTestId('toggle-star').filter({ hasText: '取消星标' }).waitFor();
    assert.equal(svc.state.messages[1].state.is_starred, true);
    await page.locator('[data-testid="message-row"][data-id="2"] .row-star').waitFor();
    // Typing in the search field is not a shortcut.
    await page.keyboard.press('/');
    await page.keyboard.type('sj');
    assert.equal(await page.getByTestId('search').inputValue(), 'sj');
    assert.equal(svc.state.messages[1].state.is_starred, true);
    await page.keyboard.press('Escape');
    await page.keyboard.press('c');
    await page.getByTestId('composer').waitFor();
  });
});

test('mark all read acts on the whole filtered view, not on other mail', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive`);
    await page.getByTestId('message-row').first().waitFor();
    await page.getByTestId('search').fill('季度报告');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="message-row"]')].every((r) => r.textContent.includes('季度报告')));
    await page.getByTestId('read-all').click();
    await page.getByText(/已将 \d+ 封标为已读/).waitFor();
    const req = svc.state.requests.find((r) => r.path === '/api/v2/messages/read-all');
    const sent = new URLSearchParams(req.query);
    assert.equal(sent.get('q'), '季度报告');
    assert.equal(sent.get('grouping'), null, 'read-all takes no grouping');
    const quarterly = svc.state.messages.filter((m) => m.subject.includes('季度报告'));
    assert.ok(quarterly.every((m) => m.state.is_read));
    assert.ok(svc.state.messages.some((m) => !m.subject.includes('季度报告') && !m.state.is_read), 'other mail stays unread');
    assert.equal(await page.locator('[data-testid="message-row"].unread').count(), 0);
  });
});

test('speed on a 100,000-message list (printed, not asserted)', async () => {
  await withService({ messages: 100000 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    const navMs = await page.evaluate(async () => {
      const t0 = performance.now();
      window.location.hash = '#/archive';
      await new Promise((resolve) => {
        const check = () => {
          const list = document.querySelector('[data-testid="message-list"]');
          if (list && list.dataset.state === 'ready' && document.querySelector('[data-testid="message-row"]')) resolve();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      return performance.now() - t0;
    });
    const t0 = Date.now();
    await page.getByTestId('search').fill('年终');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="message-row"]').length === 1);
    const searchMs = Date.now() - t0;
    console.log(`first list page rendered ${navMs.toFixed(0)} ms after navigation; search shown ${searchMs} ms after typing (includes the 150 ms typing pause); stand-in service`);
  });
});

// Going from an HTML message to a plain one never asks for the plain one's
// HTML body on the strength of the previous message's detail.
test('switching messages asks only for the bodies the open message has', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=7`);
    await page.frameLocator('[data-testid="body-frame"]').locator('#body-para').waitFor();
    await page.evaluate(() => (window.location.hash = '#/archive?id=8'));
    await page.locator('[data-testid="reader"][data-id="8"]').waitFor();
    await page.getByTestId('reader').getByText('Second line.').waitFor();
    const asked = svc.state.requests.filter((r) => /^\/api\/v2\/messages\/\d+\/body\.html$/.test(r.path)).map((r) => r.path);
    assert.deepEqual([...new Set(asked)], ['/api/v2/messages/7/body.html']);
  });
});

test('replying to one’s own sent mail addresses its recipients, not oneself', async () => {
  await withService({}, async (svc, { page }) => {
    const mine = svc.state.messages.find((m) => m.id === 4);
    mine.from = [{ name: 'Me', address: 'me@example.test' }];
    mine.to = [{ name: '李四', address: 'li@example.test' }];
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=4`);
    await page.locator('[data-testid="reader"][data-id="4"]').waitFor();
    await page.getByTestId('reply').click();
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-to').inputValue(), 'li@example.test');
    await screenshot(page, 'reply-own-sent');
  });
});

test('a message hidden from the reading pane leaves the list and its count at once', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    await page.locator('[data-testid="message-row"][data-id="3"]').waitFor();
    const before = await page.getByTestId('list-total').textContent();
    assert.match(before, /30/);
    await page.getByTestId('toggle-hidden').click();
    await page.locator('[data-testid="message-row"][data-id="3"]').waitFor({ state: 'detached' });
    assert.match(await page.getByTestId('list-total').textContent(), /29/);
    assert.equal(svc.state.messages.find((m) => m.id === 3).state.is_hidden, true);
    // The Hidden view holds it, and showing it again takes it out of there.
    await page.getByTestId('nav-hidden').click();
    await page.locator('[data-testid="message-row"][data-id="3"]').click();
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    await page.getByTestId('toggle-hidden').click();
    await page.locator('[data-testid="message-row"][data-id="3"]').waitFor({ state: 'detached' });
    await screenshot(page, 'hidden-left-list');
  });
});

test('the list is announced by its view, its current row and each row’s unread and starred state', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    svc.state.messages.find((m) => m.id === 2).state.is_starred = true;
    svc.state.messages.find((m) => m.id === 4).state.is_read = true;
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    const list = page.getByRole('listbox', { name: '收件箱' });
    await list.waitFor();
    const current = await list.getAttribute('aria-activedescendant');
    assert.ok(current, 'the open message is the active option');
    assert.equal(await page.locator(`[id="${current}"]`).getAttribute('data-id'), '3');
    // Named by what they show, their states said first.
    await page.getByRole('option', { name: /^未读, 已加星标, Alice\b/ }).and(page.locator('[data-id="2"]')).waitFor();
    assert.doesNotMatch(await page.locator('[data-testid="message-row"][data-id="4"]').ariaSnapshot(), /未读|星标/);
    assert.equal(await page.locator('[data-testid="message-row"][aria-label]').count(), 0, 'no label that differs from the text shown');
    await page.getByTestId('nav-sent').click();
    await page.getByRole('listbox', { name: '已发送' }).waitFor();
  });
});

test('shortcuts keep working after a click into an HTML body', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=7`);
    const para = page.frameLocator('[data-testid="body-frame"]').locator('#body-para');
    await para.click();
    await page.keyboard.press('r');
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-to').inputValue(), 'wang@example.test');
  });
});

test('the first list page is asked for by the document itself, once, within its policy', async () => {
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/#/archive`);
    await page.getByTestId('message-row').first().waitFor();
    assert.equal(await page.evaluate(() => typeof window.__brevantFirstPage), 'object', 'the document asked before the code had loaded');
    const lists = svc.state.requests.filter((r) => r.path === '/api/v2/messages');
    assert.equal(lists.length, 1, 'the code took that answer over instead of asking again');
    assert.equal(lists[0].query, '?grouping=flat&limit=50');
  });
  // The address as typed, with no view in it, is the inbox.
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/`);
    await page.getByTestId('message-row').first().waitFor();
    assert.equal(await page.evaluate(() => typeof window.__brevantFirstPage), 'object', 'the document asked before the code had loaded');
    const lists = svc.state.requests.filter((r) => r.path === '/api/v2/messages');
    assert.equal(lists.length, 1, 'the code took that answer over instead of asking again');
    assert.equal(lists[0].query, '?mailbox_role=inbox&grouping=flat&limit=50');
  });
  // Every other view the script names: its address must stay the one the
  // list asks for itself, or the page asks twice.
  await withService({}, async (svc, { page }) => {
    for (const view of ['inbox', 'sent', 'junk', 'hidden', 'unread', 'starred', 'trash', 'archived']) {
      await page.goto('about:blank');
      const from = svc.state.requests.length;
      await page.goto(`${svc.url}/app/#/${view}`);
      await page.locator('[data-testid="message-list"][data-state="ready"]').waitFor();
      assert.equal(await page.evaluate(() => typeof window.__brevantFirstPage), 'object', `${view}: the document asked`);
      const lists = svc.state.requests.slice(from).filter((r) => r.path === '/api/v2/messages');
      assert.equal(lists.length, 1, `${view}: one request for the first page (${lists.map((r) => r.query).join(' ')})`);
    }
  });
});

test('what is typed while the sign-in ends is kept, and saved once signed in again, also over a reload', async () => {
  await withService({ requiresToken: true }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-subject').fill('周报');
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    const draft = () => [...svc.state.drafts.values()][0];
    const signIn = async () => {
      await page.getByTestId('token-input').fill('x'.repeat(40));
      await page.getByTestId('token-form').getByRole('button', { name: '登录', exact: true }).click();
    };

    // Signed out elsewhere (or the service restarted): the save is refused,
    // the sign-in is asked for over the composer, which keeps its text.
    svc.state.sessions.clear();
    await page.getByTestId('compose-body').fill('第一段，登录失效前写的。');
    await page.getByTestId('signin-again').getByTestId('token-form').waitFor();
    await page.getByTestId('compose-signed-out').waitFor();
    assert.equal(await page.getByTestId('compose-body').inputValue(), '第一段，登录失效前写的。');
    await signIn();
    await eventually('saved once signed in', () => draft().body_text === '第一段，登录失效前写的。');
    await page.getByTestId('signin-again').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('composer').count(), 1, 'still writing');

    // Ended again, and the page reloaded before signing in: nothing is lost.
    svc.state.sessions.clear();
    await page.getByTestId('compose-body').fill('第二段，重新加载前写的。');
    // Its own save after the pause, or any other request, finds the session gone.
    await page.getByTestId('compose-signed-out').waitFor();
    page.once('dialog', (d) => void d.accept());
    await page.reload();
    await page.getByTestId('token-form').waitFor();
    await signIn();
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-body').inputValue(), '第二段，重新加载前写的。');
    await eventually('saved after the reload', () => draft().body_text === '第二段，重新加载前写的。');
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    assert.equal(svc.state.drafts.size, 1, 'the same draft, not a second one');
    assert.deepEqual(await keptKeys(page), [], 'nothing left in the browser once saved');
  });
});

/** The composer texts the browser still keeps. */
function keptKeys(page) {
  return page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('brevant.compose.kept')));
}

async function signInWithToken(page) {
  await page.getByTestId('token-form').waitFor();
  await page.getByTestId('token-input').fill('x'.repeat(40));
  await page.getByTestId('token-form').getByRole('button', { name: '登录', exact: true }).click();
}

/** Signed in by the bootstrap address, a new mail written and saved. */
async function savedMail(svc, page, { to, subject, body = '' }) {
  await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
  await page.getByTestId('message-row').first().waitFor();
  await page.getByTestId('compose').click();
  await page.getByTestId('compose-to').fill(to);
  await page.getByTestId('compose-subject').fill(subject);
  if (body) await page.getByTestId('compose-body').fill(body);
  await page.getByTestId('compose-save').click();
  await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
}

async function leavePage(page, how) {
  page.once('dialog', (d) => void d.accept());
  if (how === 'reload') return page.reload();
  const closed = new Promise((resolve) => page.once('close', resolve));
  await page.close({ runBeforeUnload: true });
  await closed;
}

// The page has not heard that the sign-in ended: the save that goes out with
// the leaving page is refused, and its answer is never seen.
test('lines typed after a sign-out in another tab are all there after a reload or a closed tab and signing in', async () => {
  for (const how of ['reload', 'close']) {
    await withService({ requiresToken: true }, async (svc, { page, context }) => {
      await savedMail(svc, page, { to: 'li@example.test', subject: '月报', body: '第一行' });

      const other = await context.newPage();
      await other.goto(`${svc.url}/app/#/inbox`);
      await other.getByTestId('message-row').first().waitFor();
      await other.getByRole('button', { name: '退出登录' }).click();
      await other.getByTestId('signed-out').waitFor();

      const lines = '第一行\n第二行\n第三行，离开前最后一句';
      await page.getByTestId('compose-body').fill(lines);
      await leavePage(page, how);
      const back = how === 'reload' ? page : await context.newPage();
      if (how === 'close') await back.goto(`${svc.url}/app/#/inbox`);
      await signInWithToken(back);
      await back.getByTestId('composer').waitFor();
      assert.equal(await back.getByTestId('compose-body').inputValue(), lines, how);
      const draft = () => [...svc.state.drafts.values()][0];
      await eventually(`saved after signing in (${how})`, () => draft().body_text === lines);
      await back.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
      assert.equal(svc.state.drafts.size, 1, 'the same draft, not a second one');
      assert.deepEqual(await keptKeys(back), []);
    });
  }
});

test('two tabs writing two mails when the sign-in ends each get their own text back', async () => {
  await withService({ requiresToken: true }, async (svc, { page: a, context }) => {
    await savedMail(svc, a, { to: 'jia@example.test', subject: '甲' });
    // The second tab's mail was never saved: it has no draft yet.
    const b = await context.newPage();
    await b.goto(`${svc.url}/app/#/inbox`);
    await b.getByTestId('message-row').first().waitFor();
    await b.getByTestId('compose').click();
    await b.getByTestId('compose-to').fill('yi@example.test');
    await b.getByTestId('compose-subject').fill('乙');

    svc.state.sessions.clear();
    await a.getByTestId('compose-body').fill('甲写的全文');
    await b.getByTestId('compose-body').fill('乙写的全文');
    for (const p of [a, b]) await p.getByTestId('compose-signed-out').waitFor();
    for (const p of [a, b]) await leavePage(p, 'reload');
    const bodies = { jia: '甲写的全文', yi: '乙写的全文' };
    for (const [p, who] of [[a, 'jia'], [b, 'yi']]) {
      await signInWithToken(p);
      await p.getByTestId('composer').waitFor();
      assert.equal(await p.getByTestId('compose-to').inputValue(), `${who}@example.test`);
      assert.equal(await p.getByTestId('compose-body').inputValue(), bodies[who]);
      await p.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    }
    const stored = [...svc.state.drafts.values()].map((d) => [d.to[0], d.body_text]).sort();
    assert.deepEqual(stored, [['jia@example.test', '甲写的全文'], ['yi@example.test', '乙写的全文']]);
    assert.deepEqual(await keptKeys(a), []);
  });
});

test('a draft sent from another tab is said here, and this tab keeps its text as a new draft in one step', async () => {
  await withService({}, async (svc, { page: a, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await savedMail(svc, a, { to: 'li@example.test', subject: '合同', body: 'A 写的' });
    const b = await context.newPage();
    await b.goto(`${svc.url}/app/#/drafts`);
    await b.getByTestId('draft-item').filter({ hasText: '合同' }).click();
    await b.waitForFunction(() => document.querySelector('[data-testid="compose-body"]')?.value === 'A 写的');

    await a.getByTestId('compose-send').click();
    await a.getByTestId('confirm-ok').click();
    await a.getByTestId('composer').waitFor({ state: 'detached' });
    assert.equal(svc.state.outbox.length, 1);

    // Lines the send did not carry: their save is refused, and the tab says why.
    const mine = 'A 写的\nB 补的一行';
    await b.getByTestId('compose-body').fill(mine);
    const said = b.getByTestId('compose-sent-elsewhere');
    await said.filter({ hasText: '这封草稿已在别处发送' }).waitFor();
    // Send says nothing else and sends nothing.
    await b.getByTestId('compose-send').click();
    assert.equal(await b.getByTestId('toast').filter({ hasText: '冻结后的草稿不能编辑' }).count(), 0);
    assert.equal(await b.getByTestId('compose-error').count(), 0);
    assert.equal(svc.state.outbox.length, 1);
    await b.getByTestId('compose-copy').click();
    await b.getByTestId('toast').filter({ hasText: '正文已复制到剪贴板' }).waitFor();
    assert.equal(await b.evaluate(() => navigator.clipboard.readText()), mine);

    await b.getByTestId('compose-keep-new').click();
    await b.getByTestId('compose-status').filter({ hasText: '已存为新草稿' }).waitFor();
    await said.waitFor({ state: 'detached' });
    const editing = [...svc.state.drafts.values()].filter((d) => d.status === 'editing');
    assert.deepEqual(editing.map((d) => [d.subject, d.to, d.body_text]), [['合同', ['li@example.test'], mine]]);
    assert.deepEqual(await keptKeys(b), []);
    // It is a draft like any other: the next change saves.
    await b.getByTestId('compose-body').fill(`${mine}\n再加一行`);
    await b.getByTestId('compose-save').click();
    await eventually('the new draft changed', () => editing[0].body_text === `${mine}\n再加一行`);
  });
});

test('a move is offered only to folders the account has; one it lacks is named plainly', async () => {
  await withService({ mailboxRoles: ['inbox', 'archive', 'trash'] }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    const lacking = page.locator('[data-testid="move"] option[data-lacking="junk"]');
    await lacking.waitFor({ state: 'attached' });
    assert.equal(await lacking.isDisabled(), true);
    assert.equal(await lacking.textContent(), '垃圾邮件（服务器上没有这个目录）');
    const offered = await page.locator('[data-testid="move"] option:not([disabled])').evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
    assert.deepEqual(offered, ['archive', 'trash']);
  });
  // Before its folders are known every target is offered; a refusal then names the folder, not its role.
  await withService({}, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    await page.getByTestId('move').selectOption('junk');
    await page.getByTestId('confirm-ok').click();
    await page.getByText('这个账户的邮件服务器上没有“垃圾邮件”目录，邮件没有移动').waitFor();
    assert.equal(await page.getByText(/\bjunk\b/).count(), 0, 'no role word');
  });
});

test('the undo offer goes with its moment: after a few seconds, in another view, in the other language', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    await page.clock.install();
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=2`);
    await page.locator('[data-testid="reader"][data-id="2"]').waitFor();
    const bar = page.getByTestId('undo-bar');
    const star = async () => {
      await page.getByTestId('toggle-star').click();
      await bar.waitFor();
    };
    await star();
    await page.clock.fastForward(10000);
    await bar.waitFor({ state: 'detached' });
    await star();
    await page.getByTestId('lang').click();
    // Gone for good once the page is drawn in English, not only while it redraws.
    await page.locator('.app[data-lang="en"]').waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await bar.count(), 0, 'no undo offered in the other language');
    await star();
    await page.getByTestId('nav-inbox').click();
    // Gone for good, not only while the other view's list loads.
    await page.waitForFunction(() => {
      const list = document.querySelector('[data-testid="message-list"]');
      return list?.dataset.state === 'ready' && JSON.parse(list.dataset.query ?? '{}').mailbox_role === 'inbox';
    });
    assert.equal(await bar.count(), 0, 'no undo offered in another view');
  });
});

test('right-to-left subjects, names, previews and paragraphs run right to left', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    const m = svc.state.messages.find((x) => x.id === 5);
    m.subject = 'שלום עולם';
    m.from = [{ name: 'مريم', address: 'maryam@example.test' }];
    m.preview = 'مرحبا بالعالم';
    m.body_text = 'مرحبا بالعالم\nسطر ثان\n\nAn English paragraph after it.';
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=5`);
    await page.locator('[data-testid="reader"][data-id="5"]').waitFor();
    const dir = (loc) => loc.evaluate((el) => getComputedStyle(el).direction);
    const row = page.locator('[data-testid="message-row"][data-id="5"]');
    for (const part of ['.row-subject', '.row-from', '.row-preview']) assert.equal(await dir(row.locator(part)), 'rtl', part);
    assert.equal(await dir(page.locator('[data-testid="message-row"][data-id="6"] .row-subject')), 'ltr');
    assert.equal(await dir(page.getByTestId('reader-subject')), 'rtl');
    const paragraphs = page.getByTestId('body-text').locator('p');
    assert.deepEqual(await paragraphs.evaluateAll((ps) => ps.map((p) => getComputedStyle(p).direction)), ['rtl', 'ltr']);
  });
});

test('Arabic typed in a reply, and quoted Arabic lines, run right to left in the composer', async () => {
  await withService({ messages: 10 }, async (svc, { page }) => {
    svc.state.messages.find((x) => x.id === 3).body_text = 'مرحبا بالعالم\nسطر ثان';
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=3`);
    await page.locator('[data-testid="reader"][data-id="3"]').waitFor();
    await page.getByTestId('reply').click();
    const dir = (loc) => loc.evaluate((el) => getComputedStyle(el).direction);
    const body = page.getByTestId('compose-body');
    for (const [text, want] of [['شكرا لك.', 'rtl'], ['Thanks.', 'ltr']]) {
      await body.fill(text);
      assert.equal(await dir(body), want, text);
    }
    const lines = page.getByTestId('compose-quote').locator('div');
    assert.deepEqual(await lines.evaluateAll((ds) => ds.map((d) => getComputedStyle(d).direction)), ['ltr', 'rtl', 'rtl']);
  });
});

test('a mail to 40 people names the first few and "等 40 人", and breaks only between addresses', async () => {
  await withService({ messages: 10, page: { viewport: { width: 900, height: 800 } } }, async (svc, { page }) => {
    svc.state.messages.find((x) => x.id === 4).to = Array.from({ length: 40 }, (_, i) => ({ name: '', address: `colleague.number${i + 1}@department.example.test` }));
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/archive?id=4`);
    const to = page.getByTestId('reader-to');
    await to.waitFor();
    const more = to.getByTestId('recipients-more');
    assert.equal(await more.textContent(), '等 40 人');
    assert.equal(await to.locator('.addr').count(), 3);
    await more.click();
    const addresses = to.locator('.addr');
    assert.equal(await addresses.count(), 40);
    // Each address on one line of its own height, shown whole.
    const heights = await addresses.evaluateAll((els) => els.map((e) => [Math.round(e.getBoundingClientRect().height), e.scrollWidth <= e.clientWidth]));
    assert.ok(heights.every(([h, whole]) => h === heights[0][0] && whole), JSON.stringify(heights.slice(0, 5)));
    assert.ok((await to.evaluate((el) => el.getBoundingClientRect().height)) > heights[0][0] * 3, 'the list wraps, between addresses');
  });
});

test('new mail while one is being written brings that one to the front and says so, by button and by c', async () => {
  await withService({ messages: 5 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-body').fill('写了一半');
    await page.getByTestId('compose-subject').focus();
    await page.getByTestId('compose').click();
    const said = page.getByTestId('toast').filter({ hasText: '已有一封邮件正在写' });
    await said.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.dataset.testid);
    assert.equal(await focused(), 'compose-body');
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'compose-body');
    assert.equal(await page.getByTestId('composer').count(), 1);
    assert.equal(await page.getByTestId('compose-body').inputValue(), '写了一半', 'the same mail, nothing typed into it');
  });
});

test('on a first start without an account the empty list leads to adding one', async () => {
  await withService({ messages: 0, accounts: false }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('list-empty').filter({ hasText: '还没有添加邮箱账户' }).waitFor();
    await page.getByTestId('list-add-account').click();
    // The form itself, ready for the address.
    await page.getByTestId('account-form').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'account-email');
  });
  await withService({ messages: 0 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('list-empty').waitFor();
    assert.equal(await page.getByTestId('list-add-account').count(), 0, 'with an account, empty is only empty');
  });
  // accounts.yaml that cannot be read lists no account, yet this is no first start.
  await withService({ messages: 0, accounts: false }, async (svc, { page }) => {
    await page.route('**/api/v2/accounts', (route) => route.fulfill({ json: { items: [], registry_error: '不支持的 accounts.yaml 版本: 2' } }));
    const answered = page.waitForEvent('requestfinished', (r) => new URL(r.url()).pathname === '/api/v2/accounts');
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await answered;
    await page.getByTestId('list-empty').waitFor();
    // The answer taken in and drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.getByTestId('list-add-account').count(), 0, 'no invitation to start afresh');
  });
});

test('the list passes axe, and the first Tab reaches a link that skips straight to it', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'skip-link');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '跳到邮件列表');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'message-list');
    await page.keyboard.press('j');
    await page.locator('[data-testid="reader"][data-id="1"]').waitFor();
  });
});

test('a search asks for its list as its pause ends, before the page has drawn the new text, and only when the text changed', async () => {
  await withService({ messages: 30 }, async (svc, { page }) => {
    // What the list showed when each search left the page.
    await page.addInitScript(() => {
      window.__searches = [];
      const fetchNow = window.fetch;
      window.fetch = function (input, init) {
        const url = new URL(typeof input === 'string' ? input : input.url, window.location.href);
        if (url.pathname === '/api/v2/messages' && url.searchParams.has('q')) {
          window.__searches.push({ q: url.searchParams.get('q'), shown: document.querySelector('[data-testid="message-list"]')?.dataset.q ?? null });
        }
        return fetchNow.call(this, input, init);
      };
    });
    await page.goto(`${svc.url}/app/?bootstrap=${svc.bootstrapToken()}#/inbox`);
    await page.getByTestId('message-row').first().waitFor();
    const ready = (q) => page.locator(`[data-testid="message-list"][data-state="ready"][data-q="${q}"]`).waitFor();
    const box = page.getByTestId('search');
    await box.fill('invoice');
    await ready('invoice');
    // The same words with a space after them ask for nothing new.
    await box.fill('invoice ');
    // Longer than the longest pause after a key.
    await page.waitForTimeout(800);
    await box.fill('report');
    await ready('report');
    const lists = svc.state.requests.filter((r) => r.path === '/api/v2/messages' && new URLSearchParams(r.query).has('q'));
    assert.deepEqual(
      lists.map((r) => new URLSearchParams(r.query).get('q')),
      ['invoice', 'report'],
      'one list request a search, taken over by the list',
    );
    assert.deepEqual(await page.evaluate(() => window.__searches), [
      { q: 'invoice', shown: '' },
      { q: 'report', shown: 'invoice' },
    ]);
  });
});
