// Browser tests of finding and handling mail against the real service, Dovecot
// and the recording SMTP peer, which one file's cases share: each account's
// folders (its own IMAP folders too) and the Unread and Starred views with
// their counts, Trash holding deleted mail, moving mail back from Trash and
// out of Junk in the reader, undo of a hide, read or star change, of
// mark-all-read and of a move to Trash, multi-select with bulk changes, the
// row toggles, conversations shown as stacked messages and a long one opened
// where the reading is, one's own sent mail, a mail group holding mail of the
// Inbox, and a sync that left blocked senders' mail out.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, onPage, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { mimeMail, startDovecot, startSmtp } from './support/peers.mjs';
import { addAccount, apiOf, eventually, serviceOrSkip, syncToEnd } from './support/flow.mjs';

const bin = serviceOrSkip({ peers: true });

const ME = 'me@example.test';
const LONG = 12;
let browser;
let imap;
let smtp;
let svc;

// Subjects as raw UTF-8 header text.
const mail = ({ from = 'Wang <wang@example.test>', ...m }) => mimeMail({ ...m, from, to: ME, encodeSubject: false });

const api = apiOf(() => svc.url);

async function list(query) {
  const q = new URLSearchParams({ limit: '200', ...query });
  const answer = await api('GET', `/api/v2/messages?${q}`);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.items;
}

async function stateOf(id) {
  return (await api('GET', `/api/v2/messages/${id}`)).body.state;
}

async function idOf(subject) {
  const found = (await list({ visibility: 'all', q: subject })).filter((m) => m.subject === subject);
  assert.equal(found.length, 1, `one message "${subject}"`);
  return found[0].id;
}

const inRole = async (role, subject) => (await list({ mailbox_role: role })).some((m) => m.subject === subject);

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: 'secret' });
  smtp = await startSmtp({ user: ME, password: 'secret' });
  svc = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile } });
  const day = (d) => `Mon, ${d} Dec 2026 08:00:00 +0000`;
  const inbox = [
    ['hide-1', '隐藏后撤销', '07'],
    ['star-1', '星标后撤销', '08'],
    ['read-1', '已读后撤销', '09'],
    ['trash-1', '删除后找回', '10'],
    ['bulk-1', '批量一', '04'],
    ['bulk-2', '批量二', '03'],
    ['bulk-3', '批量三', '02'],
    ['move-1', '批量移动一', '01'],
  ];
  for (const [id, subject, d] of inbox) imap.save(mail({ id, subject, date: day(d), body: `${subject}的正文` }));
  // A conversation of three: the reply of the other side, and two more.
  imap.save(mail({ id: 'conv-1', subject: '项目计划', date: day('11'), body: '第一版计划见附件说明。' }));
  imap.save(mail({ id: 'conv-2', subject: 'Re: 项目计划', from: 'Li <li@example.test>', date: day('12'), body: '第二封：时间线需要调整。', refs: ['conv-1'] }));
  imap.save(mail({ id: 'conv-3', subject: 'Re: 项目计划', date: day('13'), body: '第三封：同意，按新时间线。', refs: ['conv-1', 'conv-2'] }));
  imap.save(mail({ id: 'arch-1', subject: '归档里的信', date: day('05'), body: '早就归档了' }), 'Archive');
  imap.createMailbox('Projects');
  imap.save(mail({ id: 'proj-1', subject: '项目文件夹里的信', date: day('06'), body: '放在自建文件夹里' }), 'Projects');
  imap.save(mail({ id: 'move-back-1', subject: '误删的信', date: day('06'), body: '其实还要用' }));
  imap.save(mail({ id: 'junk-1', subject: '像是垃圾', from: 'Shop <shop@example.test>', date: day('06'), body: '促销' }));
  imap.save(mail({ id: 'whale-1', subject: '蓝鲸项目周报', date: day('06'), body: '蓝鲸进展' }));
  // A conversation of twelve, alternating sides, a day apart.
  for (let i = 1; i <= LONG; i++) {
    imap.save(
      mail({
        id: `long-${i}`,
        subject: i === 1 ? '长会话' : 'Re: 长会话',
        from: i % 2 ? 'Wang <wang@example.test>' : 'Li <li@example.test>',
        date: `Mon, ${String(i).padStart(2, '0')} Nov 2026 10:00:00 +0000`,
        body: `长会话第 ${i} 封`,
        refs: Array.from({ length: i - 1 }, (_, k) => `long-${k + 1}`),
      }),
    );
  }
  await addAccount(api, { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: smtp.port });
  await syncToEnd(api);
});
after(async () => {
  await svc?.stop();
  await smtp?.stop();
  await imap?.stop();
  await browser?.close();
});

const withPage = (hash, fn) => onPage(browser, { url: `${svc.url}/app/${hash}`, ready: '[data-testid="message-list"][data-state="ready"]' }, fn);

const row = (page, subject) => page.getByTestId('message-row').filter({ hasText: subject });
const ready = (page) => page.locator('[data-testid="message-list"][data-state="ready"]').waitFor();
// Does what switches the list to another view and waits for that view's rows:
// right after a click the list can still be ready with the old view's.
async function switchList(page, act) {
  const before = await page.getByTestId('message-list').getAttribute('data-query');
  await act();
  await page.waitForFunction((old) => {
    const el = document.querySelector('[data-testid="message-list"]');
    return el !== null && el.dataset.state === 'ready' && el.dataset.query !== old;
  }, before);
}

test("each account's folders and the Unread and Starred views with their counts", async () => {
  await withPage('#/inbox', async (page) => {
    const unread = (await list({ group: 'unread' })).length;
    assert.ok(unread >= 10, `unread mail to count (${unread})`);
    await page.getByTestId('count-unread').filter({ hasText: String(unread) }).waitFor();
    // Announced in words with the view's name, and in the tab's title.
    assert.match(await page.getByTestId('nav-unread').ariaSnapshot(), new RegExp(`link "未读邮件\\s*, ${unread} 封未读"`));
    await page.waitForFunction((n) => document.title === `(${n}) brevant`, unread);

    // The account's own folders open its scoped views.
    await page.getByTestId('folder-account').click();
    await switchList(page, () => page.getByTestId('folder-archived').click());
    await row(page, '归档里的信').waitFor();
    assert.equal(await page.getByTestId('message-row').count(), 1, 'only the Archive mailbox');
    assert.equal(await page.getByTestId('scope').inputValue(), ME);
    assert.match(page.url(), /#\/archived\?acct=me%40example\.test$/);
    await screenshot(page, 'views-account-folders');
    // A folder of the user's own on the server is listed by its name and opens its mail.
    await switchList(page, () => page.locator('[data-testid="folder-own"][data-name="Projects"]').click());
    await row(page, '项目文件夹里的信').waitFor();
    assert.equal(await page.getByTestId('message-row').count(), 1, 'only the Projects folder');

    // Reading one lowers the count; the Unread view lists only what is unread.
    await switchList(page, () => page.getByTestId('folder-inbox').click());
    await row(page, '批量三').click();
    await page.locator('[data-testid="reader"]').filter({ hasText: '批量三的正文' }).waitFor();
    await page.getByTestId('count-unread').filter({ hasText: String(unread - 1) }).waitFor();
    await switchList(page, () => page.getByTestId('nav-unread').click());
    await row(page, '批量二').waitFor();
    // The list holds the rows on screen only: its total counts them all.
    await page.getByTestId('list-total').filter({ hasText: `共 ${unread - 1} 封` }).waitFor();
    const listed = (await list({ group: 'unread' })).map((m) => m.subject);
    assert.ok(!listed.includes('批量三'), 'read mail is not in Unread');

    // A star from the row's own toggle: counted, and listed under Starred.
    const starredBefore = (await list({ group: 'starred' })).length;
    await row(page, '批量二').getByTestId('row-star').click();
    await row(page, '批量二').locator('[data-testid="row-star"][data-on="true"]').waitFor();
    await page.getByTestId('count-starred').filter({ hasText: String(starredBefore + 1) }).waitFor();
    await switchList(page, () => page.getByTestId('nav-starred').click());
    await row(page, '批量二').waitFor();
    assert.equal(await page.getByTestId('message-row').count(), starredBefore + 1);
    await screenshot(page, 'views-starred');
    // Put back for the cases that follow.
    await row(page, '批量二').getByTestId('row-star').click();
    await eventually('the star taken off', async () => !(await stateOf(await idOf('批量二'))).is_starred);
    await api('PATCH', `/api/v2/messages/${await idOf('批量三')}/state`, { is_read: false });
  });
});

test('deleted mail is found in Trash, and undo moves it back to the inbox', async () => {
  await withPage('#/inbox', async (page) => {
    const id = await idOf('删除后找回');
    const toTrash = async () => {
      await row(page, '删除后找回').click();
      await page.locator(`[data-testid="reader"][data-id="${id}"]`).waitFor();
      await page.getByTestId('move').selectOption('trash');
      await page.getByTestId('confirm-ok').click();
      await row(page, '删除后找回').waitFor({ state: 'detached', timeout: 60000 });
    };
    await toTrash();

    // Undo, there and then, moves it back where it came from.
    await page.getByTestId('undo').click();
    await page.getByTestId('undo-bar').waitFor({ state: 'detached' });
    await eventually('back in the inbox', () => inRole('inbox', '删除后找回'), 60000);
    assert.equal(await inRole('trash', '删除后找回'), false);
    await row(page, '删除后找回').waitFor({ timeout: 60000 });

    // Deleted again, Trash finds it under the same id; the offer stayed
    // with the view it was made in.
    await toTrash();
    await page.getByTestId('undo-bar').waitFor();
    await switchList(page, () => page.getByTestId('nav-trash').click());
    await page.locator(`[data-testid="message-row"][data-id="${id}"]`).waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId('undo-bar').count(), 0, 'no undo offered in another view');
    assert.equal(await page.getByTestId('grouping').count(), 0, 'no conversations in Trash');
    await screenshot(page, 'views-trash');
    assert.ok(await inRole('trash', '删除后找回'));
  });
});

// Each change, made as a user makes it, then undone from the bar or with "z":
// the state is as it was before, on the service.
const UNDO_CASES = [
  {
    name: 'hide from the reading pane',
    subject: '隐藏后撤销',
    async act(page) {
      await row(page, '隐藏后撤销').click();
      await page.getByTestId('toggle-hidden').click();
      await row(page, '隐藏后撤销').waitFor({ state: 'detached' });
    },
    changed: (s) => s.is_hidden,
    async undone(page) {
      await row(page, '隐藏后撤销').waitFor();
    },
  },
  {
    name: 'star from the row',
    subject: '星标后撤销',
    async act(page) {
      await row(page, '星标后撤销').getByTestId('row-star').click();
      await row(page, '星标后撤销').locator('[data-testid="row-star"][data-on="true"]').waitFor();
    },
    changed: (s) => s.is_starred,
    async undone(page) {
      await row(page, '星标后撤销').locator('[data-testid="row-star"][data-on="false"]').waitFor();
    },
  },
  {
    name: 'read from the row, undone with the keyboard',
    subject: '已读后撤销',
    key: 'z',
    async act(page) {
      await row(page, '已读后撤销').getByTestId('row-read').click();
      await row(page, '已读后撤销').locator('[data-testid="row-read"][data-on="false"]').waitFor();
    },
    changed: (s) => s.is_read,
    async undone(page) {
      await row(page, '已读后撤销').locator('[data-testid="row-read"][data-on="true"]').waitFor();
    },
  },
];

test('undo takes back the last hide, star or read change', async () => {
  await withPage('#/inbox', async (page) => {
    for (const c of UNDO_CASES) {
      const id = await idOf(c.subject);
      const before = await stateOf(id);
      assert.equal(c.changed(before), false, `${c.name}: starts unchanged`);
      await c.act(page);
      await eventually(`${c.name}: written`, async () => c.changed(await stateOf(id)));
      await page.getByTestId('undo-bar').waitFor();
      if (c.key) {
        await page.getByTestId('message-list').focus();
        await page.keyboard.press(c.key);
      } else {
        await page.getByTestId('undo').click();
      }
      await page.getByTestId('undo-bar').waitFor({ state: 'detached' });
      await eventually(`${c.name}: undone`, async () => !c.changed(await stateOf(id)));
      await c.undone(page);
    }
  });
});

test('mark-all-read is undone for exactly the mail it changed', async () => {
  await withPage('#/inbox', async (page) => {
    const readOne = await idOf('批量一');
    await api('PATCH', `/api/v2/messages/${readOne}/state`, { is_read: true });
    await page.reload();
    await ready(page);
    const before = await list({ mailbox_role: 'inbox' });
    const unreadBefore = before.filter((m) => !m.state.is_read).map((m) => m.id).sort();
    assert.ok(unreadBefore.length >= 3);
    await page.getByTestId('read-all').click();
    await page.getByTestId('undo-bar').waitFor();
    assert.deepEqual((await list({ mailbox_role: 'inbox' })).filter((m) => !m.state.is_read), []);
    await page.getByTestId('undo').click();
    await page.getByTestId('undo-bar').waitFor({ state: 'detached' });
    await eventually('the unread ones unread again', async () => {
      const now = (await list({ mailbox_role: 'inbox' })).filter((m) => !m.state.is_read).map((m) => m.id).sort();
      return JSON.stringify(now) === JSON.stringify(unreadBefore);
    });
    assert.equal((await stateOf(readOne)).is_read, true, 'what was read before stays read');
    await page.locator(`[data-testid="message-row"][data-id="${unreadBefore[0]}"].unread`).waitFor();
    await api('PATCH', `/api/v2/messages/${readOne}/state`, { is_read: false });
  });
});

test('multi-select: bulk read, star, hide and move, each announced and undoable', async () => {
  await withPage('#/inbox', async (page) => {
    const ids = await Promise.all(['批量一', '批量二', '批量三'].map(idOf));
    await row(page, '批量一').getByTestId('row-check').click();
    // Shift extends the selection over the rows between.
    await row(page, '批量三').getByTestId('row-check').click({ modifiers: ['Shift'] });
    assert.equal(await page.getByTestId('bulk-count').textContent(), '已选 3 项');
    for (const s of ['批量一', '批量二', '批量三']) assert.equal(await row(page, s).getAttribute('aria-checked'), 'true');
    assert.equal(await row(page, '星标后撤销').getAttribute('aria-checked'), 'false');
    assert.match(await row(page, '批量二').ariaSnapshot(), /option "已选择, /);
    await screenshot(page, 'views-multi-select');

    await page.getByTestId('bulk-star').click();
    await eventually('all three starred', async () => (await Promise.all(ids.map(stateOf))).every((s) => s.is_starred));
    await page.getByTestId('bulk-read').click();
    await eventually('all three read', async () => (await Promise.all(ids.map(stateOf))).every((s) => s.is_read));
    // Undo takes back only the last change (read), not the star.
    await page.getByTestId('undo-bar').filter({ hasText: '已将 3 封标为已读' }).waitFor();
    await page.getByTestId('undo').click();
    await eventually('read undone', async () => (await Promise.all(ids.map(stateOf))).every((s) => !s.is_read && s.is_starred));
    await page.getByTestId('bulk-unstar').click();
    await eventually('unstarred', async () => (await Promise.all(ids.map(stateOf))).every((s) => !s.is_starred));

    await page.getByTestId('bulk-hide').click();
    for (const s of ['批量一', '批量二', '批量三']) await row(page, s).waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('bulk-bar').count(), 0, 'selection cleared');
    assert.ok((await Promise.all(ids.map(stateOf))).every((s) => s.is_hidden));
    // The offer named is the hide's, not the unstar's before it.
    await page.getByTestId('undo-bar').filter({ hasText: '已隐藏 3 封' }).waitFor();
    await page.getByTestId('undo').click();
    for (const s of ['批量一', '批量二', '批量三']) await row(page, s).waitFor();
    assert.ok((await Promise.all(ids.map(stateOf))).every((s) => !s.is_hidden));

    // The keyboard checks the current row too.
    await row(page, '批量移动一').click();
    await page.getByTestId('message-list').focus();
    await page.keyboard.press('x');
    assert.equal(await row(page, '批量移动一').getAttribute('aria-checked'), 'true');
    assert.equal(
      await page.getByTestId('message-list').getAttribute('aria-activedescendant'),
      await row(page, '批量移动一').getAttribute('id'),
    );
    await page.keyboard.press('Escape');
    assert.equal(await row(page, '批量移动一').getAttribute('aria-checked'), 'false');
    assert.equal(await page.getByTestId('bulk-bar').count(), 0);
    await page.keyboard.press('x');
    await row(page, '批量三').getByTestId('row-check').click();
    await page.getByTestId('bulk-move').selectOption('trash');
    assert.match(await page.getByTestId('confirm-dialog').textContent(), /2 项/);
    await page.getByTestId('confirm-ok').click();
    await row(page, '批量移动一').waitFor({ state: 'detached', timeout: 60000 });
    await row(page, '批量三').waitFor({ state: 'detached' });
    await eventually('both in Trash', async () => (await inRole('trash', '批量移动一')) && (await inRole('trash', '批量三')), 60000);
    await page.getByTestId('undo').click();
    await page.getByTestId('undo-bar').waitFor({ state: 'detached' });
    await eventually('both back in the inbox', async () => (await inRole('inbox', '批量移动一')) && (await inRole('inbox', '批量三')), 60000);
    await row(page, '批量移动一').waitFor({ timeout: 60000 });
  });
});

test('a conversation shows its messages stacked, one unfolding in place', async () => {
  await withPage('#/inbox', async (page) => {
    await switchList(page, () => page.getByTestId('grouping').check());
    // A folded conversation checked and marked read: every member, and undo
    // puts back each one.
    const memberIds = await Promise.all(['项目计划', 'Re: 项目计划'].map(async (s) => (await list({ q: s })).filter((m) => m.subject === s).map((m) => m.id)));
    const all = memberIds.flat();
    assert.equal(all.length, 3);
    assert.ok((await Promise.all(all.map(stateOf))).every((x) => !x.is_read), 'nobody read them yet');
    await row(page, '项目计划').getByTestId('row-check').click();
    await page.getByTestId('bulk-read').click();
    await eventually('every member read', async () => (await Promise.all(all.map(stateOf))).every((x) => x.is_read));
    await row(page, '项目计划').locator('[data-testid="row-read"][data-on="false"]').waitFor();
    await page.getByTestId('undo').click();
    await eventually('every member unread again', async () => (await Promise.all(all.map(stateOf))).every((x) => !x.is_read));
    await row(page, '项目计划').locator('[data-testid="row-read"][data-on="true"]').waitFor();
    await page.getByTestId('bulk-clear').click();

    // The first one read already: it stays folded, the unread one opens unfolded.
    assert.equal((await api('PATCH', `/api/v2/messages/${memberIds[0][0]}/state`, { is_read: true })).status, 200);
    await row(page, '项目计划').click();
    const stack = page.getByTestId('conversation');
    await stack.waitFor();
    const items = stack.getByTestId('conversation-item');
    assert.equal(await items.count(), 3);
    const texts = await items.allTextContents();
    assert.match(texts[0], /第一版计划/);
    assert.match(texts[2], /正在阅读/, 'the latest is the one being read, last in order');
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-expanded'))), ['false', 'true', 'true']);
    await items.nth(1).getByTestId('conversation-body').filter({ hasText: '第二封：时间线需要调整。' }).waitFor();
    const second = Number(await items.nth(1).getAttribute('data-id'));
    await eventually('the unfolded one read', async () => (await stateOf(second)).is_read);
    // The read one unfolds to its whole text without leaving the open message.
    const reader = await page.getByTestId('reader').getAttribute('data-id');
    await items.nth(0).getByRole('button', { expanded: false }).click();
    await items.nth(0).getByTestId('conversation-body').filter({ hasText: '第一版计划见附件说明。' }).waitFor();
    assert.equal(await items.nth(0).getAttribute('data-expanded'), 'true');
    assert.equal(await page.getByTestId('reader').getAttribute('data-id'), reader);
    await screenshot(page, 'views-conversation');
    // Opening another member makes it the message read.
    await items.nth(0).getByTestId('conversation-open').click();
    await page.getByTestId('reader-subject').filter({ hasText: /^项目计划$/ }).waitFor();
    await page.getByTestId('conversation-item').nth(0).filter({ hasText: '正在阅读' }).waitFor();
  });
});

test('from the reader, mail in Trash goes back to the Inbox and mail in Junk is marked not junk', async () => {
  await withPage('#/inbox', async (page) => {
    const id = await idOf('误删的信');
    await row(page, '误删的信').click();
    await page.locator(`[data-testid="reader"][data-id="${id}"]`).waitFor();
    await page.getByTestId('move').selectOption('trash');
    await page.getByTestId('confirm-ok').click();
    await row(page, '误删的信').waitFor({ state: 'detached', timeout: 60000 });
    // Still open in the reader, which now knows it lies in Trash.
    const toInbox = page.locator('[data-testid="move"] option[value="inbox"]');
    await toInbox.waitFor({ state: 'attached', timeout: 60000 });
    await page.getByTestId('move').selectOption('inbox');
    await page.getByTestId('confirm-ok').click();
    await eventually('back in the inbox', () => inRole('inbox', '误删的信'), 60000);
    await row(page, '误删的信').waitFor({ timeout: 60000 });

    const junk = await idOf('像是垃圾');
    await row(page, '像是垃圾').click();
    await page.locator(`[data-testid="reader"][data-id="${junk}"]`).waitFor();
    await page.getByTestId('move').selectOption('junk');
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('not-junk').click({ timeout: 60000 });
    await page.getByTestId('confirm-ok').click();
    await eventually('out of Junk into the inbox', async () => (await inRole('inbox', '像是垃圾')) && !(await inRole('junk', '像是垃圾')), 60000);
  });
});

test('a long conversation opens at its first unread message, the read ones between folded', async () => {
  const members = (await list({ q: '长会话', grouping: 'flat' })).sort((a, b) => a.sent_at.localeCompare(b.sent_at)).map((m) => m.id);
  assert.equal(members.length, LONG);
  const unread = [members[3], members[4]];
  assert.equal((await api('POST', '/api/v2/messages/bulk-state', { ids: members, is_read: true })).status, 200);
  assert.equal((await api('POST', '/api/v2/messages/bulk-state', { ids: unread, is_read: false })).status, 200);
  await withPage('#/inbox', async (page) => {
    await switchList(page, () => page.getByTestId('grouping').check());
    await row(page, '长会话').click();
    const stack = page.getByTestId('conversation');
    await stack.waitFor();
    // The first, the two before the one read, the unread ones: the rest is folded.
    assert.deepEqual(await stack.getByTestId('conversation-fold').allTextContents(), ['2 封较早的邮件', '4 封较早的邮件']);
    const card = (id) => stack.locator(`[data-testid="conversation-item"][data-id="${id}"]`);
    for (const id of unread) assert.equal(await card(id).getAttribute('data-expanded'), 'true', `unread ${id} unfolded`);
    assert.equal(await card(members[1]).count(), 0, 'a read one in the middle is folded');
    // The reading starts at the first unread one.
    await page.waitForFunction((id) => {
      const el = document.querySelector(`[data-testid="conversation-item"][data-id="${id}"]`);
      const pane = document.querySelector('[data-testid="reader"]');
      if (!el || !pane) return false;
      const a = el.getBoundingClientRect();
      const b = pane.getBoundingClientRect();
      return a.top >= b.top - 1 && a.top < b.top + b.height / 2;
    }, unread[0]);
    await screenshot(page, 'views-long-conversation');
    await eventually('the unfolded ones read', async () => (await Promise.all(unread.map(stateOf))).every((s) => s.is_read));
    // Read through, its folded row follows its members, as a flat row does.
    await row(page, '长会话').locator('[data-testid="row-read"][data-on="false"]').waitFor();
    assert.doesNotMatch(await row(page, '长会话').getAttribute('class'), /\bunread\b/);
    await stack.getByTestId('conversation-fold').first().click();
    await card(members[1]).waitFor();
  });
});

test('one’s own sent mail is read and listed by its recipients', async () => {
  const draft = await api('POST', '/api/v2/drafts', { account: ME, to: ['li@example.test'], subject: '我发出的信', body_text: '发给李工' });
  assert.equal(draft.status, 201, JSON.stringify(draft.body));
  const sent = await api('POST', `/api/v2/drafts/${draft.body.id}/send`, undefined, { 'X-Brevant-Confirm': `send_v2_draft:${draft.body.id}` });
  assert.equal(sent.status, 200, JSON.stringify(sent.body));
  await withPage('#/sent', async (page) => {
    const mine = row(page, '我发出的信');
    await mine.waitFor();
    assert.equal(await mine.evaluate((el) => el.classList.contains('unread')), false, 'read');
    assert.equal(await mine.locator('.row-from').textContent(), '发给 li@example.test');
    assert.equal((await stateOf(await idOf('我发出的信'))).is_read, true);
  });
});

test('a new mail group says it takes its mail out of the Inbox, and the Inbox names the group holding it', async () => {
  await onPage(browser, { url: `${svc.url}/app/#/groups`, ready: '[data-testid="groups"]' }, async (page) => {
    await page.getByTestId('group-new').click();
    await page.getByTestId('group-name').fill('蓝鲸');
    await page.getByTestId('rule-field').selectOption('subject');
    await page.getByTestId('rule-value').fill('蓝鲸');
    assert.match(await page.getByTestId('group-claim-note').textContent(), /不再显示在收件箱/);
    await page.getByTestId('group-save').click();
    const pane = page.getByTestId('group-detail');
    await pane.waitFor();
    const id = await pane.getAttribute('data-id');
    try {
      // Each count says what it counts.
      assert.match(await page.getByTestId('group-counts').textContent(), /各文件夹/);
      assert.match(await page.locator('[data-testid="group-builtin"][data-id="unread"]').textContent(), /含邮件组收走的/);

      await page.getByTestId('nav-inbox').click();
      await ready(page);
      assert.equal(await row(page, '蓝鲸项目周报').count(), 0, 'held by the group');
      const claim = page.locator(`[data-testid="group-claim"][data-id="${id}"]`);
      await claim.filter({ hasText: '蓝鲸（1 封）' }).waitFor();
      await screenshot(page, 'views-group-claims');
      await claim.click();
      await page.locator(`[data-testid="group-detail"][data-id="${id}"]`).waitFor();
    } finally {
      assert.equal((await api('DELETE', `/api/v2/mail-groups/${encodeURIComponent(id)}`)).status, 200);
    }
  });
});

test('a sync says how much it left out for blocked senders', async () => {
  assert.equal((await api('POST', '/api/v2/blacklist', { address: 'spam@example.test' })).status, 201);
  imap.save(mail({ id: 'spam-1', subject: '中奖通知', from: 'Spam <spam@example.test>', date: 'Tue, 15 Dec 2026 08:00:00 +0000', body: '领奖' }));
  imap.save(mail({ id: 'late-1', subject: '新来的信', date: 'Tue, 15 Dec 2026 09:00:00 +0000', body: '你好' }));
  await withPage('#/inbox', async (page) => {
    // The job's final answer, as the page read it (bodies are read after
    // the page has shown them, and not necessarily in order).
    let job = null;
    page.on('response', async (res) => {
      if (!/\/api\/v2\/sync\/jobs\//.test(res.url())) return;
      const answer = await res.json().catch(() => null);
      if (answer?.status === 'succeeded') job = answer;
    });
    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"][data-status="succeeded"]').waitFor({ timeout: 120000 });
    await eventually('the job\'s final answer read', () => job !== null);
    assert.equal(job.skipped_blocked, 1, JSON.stringify(job));
    const status = await page.getByTestId('sync-status').textContent();
    assert.match(status, new RegExp(`获取 ${job.fetched_total - 1} 封`), 'what reached the archive');
    assert.match(await page.getByTestId('sync-skipped').textContent(), /1 封来自已屏蔽的发件人/);
    await row(page, '新来的信').waitFor();
    assert.equal(await row(page, '中奖通知').count(), 0);
  });
});
