// Browser tests of writing mail against the real service built from this
// tree: what the user wrote is never dropped, a send that cannot go is
// refused before its confirmation, a forward carries the original's
// attachments, and search waits for an input method to commit.
// The account's servers are ports where nothing listens, so a send fails;
// the outbox then holds it.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, onPage, openPage, cspProblems, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { freePort, missingPeers, startDovecot, startSmtp } from './support/peers.mjs';
import { addAccount, apiOf, eventually, serviceOrSkip } from './support/flow.mjs';

const bin = serviceOrSkip();

const ME = 'me@example.test';
let browser;
let svc;

const api = apiOf(() => svc.url);

before(async () => {
  browser = await launch();
  svc = await startService({ bin });
  await addAccount(api, { email: ME, imap_server: '127.0.0.1', imap_port: await freePort(), smtp_port: await freePort() });
});
after(async () => {
  await svc?.stop();
  await browser?.close();
});

const withPage = (fn) => onPage(browser, { url: `${svc.url}/app/#/inbox`, ready: '[data-testid="message-list"]' }, fn);

async function drafts() {
  return (await api('GET', '/api/v2/drafts')).body.items;
}

test('closing after a refused save keeps the composer open with the text and the reason', async () => {
  await withPage(async (page) => {
    const subject = `周报 ${Date.now()}`;
    // Closed at once: the save on closing is refused ("wang" is no address).
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('wang');
    await page.getByTestId('compose-subject').fill(subject);
    await page.getByTestId('compose-body').fill('本周完成了迁移。');
    await page.keyboard.press('Escape');
    await page.getByTestId('compose-error').waitFor();
    assert.match(await page.getByTestId('compose-error').textContent(), /wang/);
    await screenshot(page, 'compose-save-refused');
    assert.equal(await page.getByTestId('compose-subject').inputValue(), subject);
    assert.equal(await page.getByTestId('compose-body').inputValue(), '本周完成了迁移。');

    // The close button, after the automatic save was refused too.
    await page.getByTestId('compose-body').fill('本周完成了迁移，下周上线。');
    await page.getByTestId('compose-error').waitFor({ state: 'detached' });
    await page.getByTestId('compose-error').waitFor();
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('compose-error').waitFor();
    assert.equal(await page.getByTestId('composer').count(), 1);
    assert.equal(await page.getByTestId('compose-body').inputValue(), '本周完成了迁移，下周上线。');
    assert.equal((await drafts()).filter((d) => d.subject === subject).length, 0, 'nothing saved yet');

    // Mended, it saves on closing and closes.
    await page.getByTestId('compose-to').fill('张三 <zhangsan@example.test>');
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    const saved = (await drafts()).filter((d) => d.subject === subject);
    assert.equal(saved.length, 1);
    const detail = (await api('GET', `/api/v2/drafts/${saved[0].id}`)).body;
    assert.equal(detail.body_text, '本周完成了迁移，下周上线。');
  });
});

test('leaving the page with text the service refused asks first', async () => {
  await withPage(async (page) => {
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('wang');
    await page.getByTestId('compose-body').fill('还没保存的话');
    await page.getByTestId('compose-error').waitFor();
    // Either the page asks, or it closes without a word.
    const asked = new Promise((resolve) => {
      page.once('dialog', (d) => resolve(d));
      page.once('close', () => resolve(null));
    });
    await page.close({ runBeforeUnload: true });
    const dialog = await asked;
    assert.ok(dialog, 'the page asked before closing');
    assert.equal(dialog.type(), 'beforeunload');
    await dialog.dismiss();
    assert.equal(await page.getByTestId('compose-body').inputValue(), '还没保存的话');
  });
});

test('Send with no recipient is refused before the confirmation and freezes nothing', async () => {
  await withPage(async (page) => {
    const sends = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && /\/send$/.test(new URL(r.url()).pathname)) sends.push(r.url());
    });
    const subject = `无收件人 ${Date.now()}`;
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-subject').fill(subject);
    await page.getByTestId('compose-body').fill('正文');
    await page.getByTestId('compose-send').click();
    await page.getByTestId('compose-error').filter({ hasText: '收件人' }).waitFor();
    await screenshot(page, 'compose-no-recipient');
    assert.equal(await page.getByTestId('confirm-dialog').count(), 0, 'no confirmation was asked');
    assert.deepEqual(sends, []);
    // Still editable: a recipient added, the draft saves.
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    const saved = (await drafts()).filter((d) => d.subject === subject);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].status, 'editing');
  });
});

test('Enter in a field never sends; a mail without subject or text asks first, starting on Cancel; discarding asks too', async () => {
  await withPage(async (page) => {
    const sends = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && /\/send$/.test(new URL(r.url()).pathname)) sends.push(r.url());
    });
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-to').press('Enter');
    await page.getByTestId('compose-subject').press('Enter');
    // Saved by hand: whatever Enter set off has reached the service by then.
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    assert.equal(await page.getByTestId('confirm-dialog').count(), 0, 'Enter asked for no send');

    // Nothing to say yet: the question names it, and a stray Enter cancels.
    await page.getByTestId('compose-send').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.locator('h2').textContent(), /没有主题也没有正文/);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'confirm-cancel');
    await screenshot(page, 'compose-send-empty');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(sends, []);

    // Discarding asks before the draft goes.
    const id = (await drafts()).find((d) => d.to.includes('li@example.test') && d.subject === '')?.id;
    assert.ok(id, 'the draft was saved');
    await page.getByTestId('compose-discard').click();
    await dialog.waitFor();
    await page.getByTestId('confirm-cancel').click();
    assert.equal(await page.getByTestId('composer').count(), 1, 'still open');
    await page.getByTestId('compose-discard').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    assert.equal((await drafts()).some((d) => d.id === id), false, 'deleted once confirmed');
  });
});

test('the last words typed before leaving the page are saved with the draft', async () => {
  const session = await openPage(browser);
  const { page } = session;
  await page.goto(`${svc.url}/app/#/inbox`);
  const subject = `离开前 ${Date.now()}`;
  await page.getByTestId('compose').click();
  await page.getByTestId('compose-to').fill('li@example.test');
  await page.getByTestId('compose-subject').fill(subject);
  await page.getByTestId('compose-save').click();
  await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
  await page.getByTestId('compose-body').fill('最后一句，紧接着就离开。');
  // Left at once, well before the pause that saves while typing.
  page.once('dialog', (d) => void d.accept());
  const closed = new Promise((resolve) => page.once('close', resolve));
  await page.close({ runBeforeUnload: true });
  await closed;
  await session.context.close();
  const body = async () => {
    const d = (await drafts()).find((x) => x.subject === subject);
    return d ? (await api('GET', `/api/v2/drafts/${d.id}`)).body.body_text : null;
  };
  await eventually('the text saved', async () => (await body()) === '最后一句，紧接着就离开。', 20000);
});

test('a reload brings the composer back on the text that went with the page, saved, with no false conflict', async () => {
  const session = await openPage(browser);
  const { page } = session;
  try {
    await page.goto(`${svc.url}/app/#/inbox`);
    const subject = `重新加载 ${Date.now()}`;
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-subject').fill(subject);
    await page.getByTestId('compose-body').fill('第一行');
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    const lines = '第一行\n离开前补的一行';
    await page.getByTestId('compose-body').fill(lines);
    page.once('dialog', (d) => void d.accept());
    await page.reload();
    await page.getByTestId('composer').waitFor();
    assert.equal(await page.getByTestId('compose-body').inputValue(), lines);
    const id = (await drafts()).find((d) => d.subject === subject).id;
    const body = async () => (await api('GET', `/api/v2/drafts/${id}`)).body.body_text;
    await eventually('the text that went with the page is saved', async () => (await body()) === lines, 20000);
    // The next change is based on that save: no conflict with itself.
    await page.getByTestId('compose-body').fill(`${lines}\n再写一行`);
    await page.getByTestId('compose-save').click();
    await page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    assert.equal(await page.getByTestId('compose-conflict').count(), 0);
    assert.equal(await body(), `${lines}\n再写一行`);
    assert.equal((await drafts()).filter((d) => d.subject === subject).length, 1);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('brevant.compose.kept'))), []);
  } finally {
    await session.context.close();
  }
});

test('two tabs on one draft: the later save is refused over the other tab’s text, the user chooses, and a tab coming back loads it', async () => {
  const a = await openPage(browser);
  const b = await openPage(browser);
  try {
    const subject = `两个标签页 ${Date.now()}`;
    await a.page.goto(`${svc.url}/app/#/inbox`);
    await a.page.getByTestId('compose').click();
    await a.page.getByTestId('compose-to').fill('li@example.test');
    await a.page.getByTestId('compose-subject').fill(subject);
    await a.page.getByTestId('compose-body').fill('A 的第一稿');
    await a.page.getByTestId('compose-save').click();
    await a.page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    const id = (await drafts()).find((d) => d.subject === subject).id;
    const body = async () => (await api('GET', `/api/v2/drafts/${id}`)).body.body_text;

    // The same draft opened in a second tab and changed there.
    await b.page.goto(`${svc.url}/app/#/drafts`);
    await b.page.getByTestId('draft-item').filter({ hasText: subject }).click();
    await b.page.getByTestId('compose-body').fill('B 改过的稿');
    await b.page.getByTestId('compose-save').click();
    await b.page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();

    // The first tab, not knowing it, saves: refused, nothing overwritten.
    await a.page.getByTestId('compose-body').fill('A 的第二稿');
    await a.page.getByTestId('compose-save').click();
    const conflict = a.page.getByTestId('compose-conflict');
    await conflict.filter({ hasText: '这封草稿已在别处修改' }).waitFor();
    assert.equal(await a.page.getByTestId('compose-status').textContent(), '', 'no "saved" over a refusal');
    assert.equal(await body(), 'B 改过的稿');
    await screenshot(a.page, 'compose-conflict');
    // Keeping this text saves it knowingly.
    await a.page.getByTestId('compose-conflict-keep').click();
    await a.page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    assert.equal(await body(), 'A 的第二稿');

    // The second tab, back in front, shows the draft as it is now before it
    // saves; it asks for it once, though coming back fires two events.
    const asked = [];
    b.page.on('request', (r) => {
      if (r.method() === 'GET' && new URL(r.url()).pathname === `/api/v2/drafts/${id}`) asked.push(r.url());
    });
    await b.page.evaluate(() => {
      document.dispatchEvent(new Event('visibilitychange'));
      window.dispatchEvent(new Event('focus'));
    });
    await b.page.waitForFunction(() => document.querySelector('[data-testid="compose-body"]')?.value === 'A 的第二稿');
    assert.equal(asked.length, 1, 'one look at the draft');
    await b.page.getByTestId('compose-body').fill('A 的第二稿，B 补了一句');
    await b.page.getByTestId('compose-save').click();
    await b.page.getByTestId('compose-status').filter({ hasText: '草稿已保存' }).waitFor();
    assert.equal(await body(), 'A 的第二稿，B 补了一句');

    // With text of its own unsaved, the first tab is asked; loading the other version takes it.
    await a.page.getByTestId('compose-body').fill('A 没保存的一句');
    await a.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await conflict.waitFor();
    await a.page.getByTestId('compose-conflict-reload').click();
    await conflict.waitFor({ state: 'detached' });
    assert.equal(await a.page.getByTestId('compose-body').inputValue(), 'A 的第二稿，B 补了一句');
    assert.equal(await body(), 'A 的第二稿，B 补了一句');
    for (const s of [a, b]) assert.deepEqual(cspProblems(s.problems), []);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('search waits while an input method composes and runs on the committed text', async () => {
  await withPage(async (page) => {
    const queries = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/') && u.searchParams.has('q')) queries.push(u.searchParams.get('q'));
    });
    await page.getByTestId('search').click();
    const cdp = await page.context().newCDPSession(page);
    for (const text of ['h', 'hu', 'hui', 'hui y', 'hui yi']) {
      await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
    }
    // Longer than the pause after typing that starts a search.
    await page.waitForTimeout(800);
    assert.equal(await page.getByTestId('search').inputValue(), 'hui yi');
    assert.deepEqual(queries, [], 'no search on the letters being composed');
    await cdp.send('Input.insertText', { text: '会议' });
    await page.locator('[data-testid="message-list"][data-q="会议"]').waitFor();
    await screenshot(page, 'search-after-composition');
    assert.deepEqual([...new Set(queries)], ['会议']);
  });
});

test('a failed send waits in the outbox with its error, to send again or take back to editing', async () => {
  await withPage(async (page) => {
    const sends = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && /\/send$/.test(new URL(r.url()).pathname)) sends.push(r.url());
    });
    const subject = `发不出去 ${Date.now()}`;
    await page.getByTestId('compose').click();
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-subject').fill(subject);
    await page.getByTestId('compose-body').fill('服务器没开。');
    await page.getByTestId('compose-send').click();
    await page.getByTestId('confirm-ok').click();
    // The frozen draft cannot be edited in the composer: it moves to the outbox.
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    assert.equal(sends.length, 1);

    // Said until dismissed, with the way to the Outbox, which counts what waits there.
    const notice = page.getByTestId('toast').filter({ hasText: '发件箱' });
    await notice.getByTestId('toast-dismiss').waitFor();
    const waiting = (await api('GET', '/api/v2/drafts?status=frozen')).body.items.length;
    await page.getByTestId('count-outbox').filter({ hasText: String(waiting) }).waitFor();
    await notice.getByTestId('toast-action').click();
    await notice.waitFor({ state: 'detached' });
    await page.locator('[data-testid="nav-outbox"].active').waitFor();
    const item = page.getByTestId('outbox-item').filter({ hasText: subject });
    await item.waitFor();
    assert.match(await item.getByTestId('outbox-state').textContent(), /^发送失败：[^A-Za-z]*127\.0\.0\.1/, 'the reason, without a class name');
    assert.match(await item.textContent(), /li@example\.test/);
    await screenshot(page, 'outbox-failed');

    // Sent again only after the confirmation that names the recipient.
    await item.getByTestId('outbox-resend').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /li@example\.test/);
    await page.getByTestId('confirm-cancel').click();
    assert.equal(sends.length, 1, 'cancelled sends nothing');
    await item.getByTestId('outbox-resend').click();
    await page.getByTestId('confirm-ok').click();
    await page.waitForFunction(() => !document.querySelector('[data-testid="confirm-dialog"]'));
    await item.getByTestId('outbox-resend').and(page.locator(':enabled')).waitFor();
    assert.equal(sends.length, 2);
    await item.waitFor();

    // Back to editing: the composer opens it, and it is a draft again.
    await item.getByTestId('outbox-edit').click();
    await page.getByTestId('composer').waitFor();
    await page.waitForFunction((s) => document.querySelector('[data-testid="compose-subject"]')?.value === s, subject);
    await page.getByTestId('compose-body').fill('服务器没开，改天再发。');
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    const mine = (await drafts()).filter((d) => d.subject === subject);
    assert.deepEqual(mine.map((d) => d.status), ['editing']);
    assert.equal((await api('GET', `/api/v2/drafts/${mine[0].id}`)).body.body_text, '服务器没开，改天再发。');
    await page.getByTestId('outbox-item').filter({ hasText: subject }).waitFor({ state: 'detached' });
    await page.getByTestId('nav-drafts').click();
    await page.getByTestId('draft-item').filter({ hasText: subject }).waitFor();
  });
});

// The original's attachment travels with the forward, byte for byte, to the
// SMTP peer; the composer says it does.
test('a forward carries the original message attachments', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  const imap = await startDovecot({ user: ME, password: 'secret' });
  const smtp = await startSmtp({ user: ME, password: 'secret' });
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile } });
  const { page, context, problems } = await openPage(browser);
  try {
    const report = Buffer.from('第四季度报告\n').toString('base64');
    imap.save(
      'From: Wang <wang@example.test>\r\nTo: me@example.test\r\nSubject: Q4 report\r\n' +
        'Message-ID: <fwd-1@example.test>\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n' +
        'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n' +
        '--b1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nSee attached.\r\n' +
        '--b1\r\nContent-Type: text/plain; charset=UTF-8; name="q4.txt"\r\nContent-Disposition: attachment; filename="q4.txt"\r\n' +
        `Content-Transfer-Encoding: base64\r\n\r\n${report}\r\n--b1--\r\n`,
    );
    await addAccount(apiOf(() => mail.url), { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: smtp.port });
    await page.goto(`${mail.url}/app/#/archive`);
    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 120000 });
    assert.equal(await page.getByTestId('sync-status').getAttribute('data-status'), 'succeeded');
    await page.getByTestId('nav-inbox').click();
    await page.getByTestId('message-row').filter({ hasText: 'Q4 report' }).click();
    await page.getByTestId('reader-subject').filter({ hasText: 'Q4 report' }).waitFor();
    await page.getByTestId('forward').click();
    await page.getByTestId('compose-attachments').filter({ hasText: 'q4.txt' }).waitFor();
    await screenshot(page, 'compose-forward-attachments');
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-send').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached', timeout: 60000 });
    const got = smtp.received();
    assert.equal(got.length, 1);
    assert.deepEqual(got[0].envelope.rcpt_tos, ['li@example.test']);
    assert.match(got[0].raw, /filename="?q4\.txt"?/);
    assert.ok(got[0].raw.replace(/\r?\n/g, '').includes(report), 'the attachment bytes as they were');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await mail.stop();
    await smtp.stop();
    await imap.stop();
  }
});
