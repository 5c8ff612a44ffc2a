// Browser tests of contacts, mail groups and the group chat against the real
// service built from this tree, with mail synchronised from Dovecot and the
// fake model server answering the AI tasks: a contact's detail and AI
// profile, a group made in the editor (its refused rule shown first) and its
// summary, and the group chat read by the page to its done frame, a citation
// opening the cited mail; stopping an answer, and the model server failing.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { axeViolations, launch, onPage, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { freePort, mimeMail, startDovecot } from './support/peers.mjs';
import { startModel } from './support/model.mjs';
import { addAccount, apiOf, serviceOrSkip, syncToEnd } from './support/flow.mjs';

const bin = serviceOrSkip({ model: true, peers: true });

const ME = 'me@example.test';
const BOSS = 'boss@corp.test';
// One JSON answer serves every non-streamed task: the contact profile reads
// overview, keywords and topics; a group batch reads overview and items; the
// merge reads overview.
const PROFILE = '王总负责公司预算与团建安排。';
const JSON_ANSWER = JSON.stringify({
  overview: PROFILE,
  keywords: ['预算', '团建'],
  topics: [{ title: '季度预算', detail: '审批与调整' }],
  items: [{ sent_at: '2026-12-01', subject: '季度预算', summary: '预算需要在周五前确认。', attachments: [] }],
});

let browser;
let imap;
let model;
let svc;
const ids = {};

const api = apiOf(() => svc.url);

// An hour apart, in the order seeded.
const mail = ({ to = ME, ...m }) =>
  mimeMail({ ...m, to, domain: 'corp.test', date: `Mon, 14 Dec 2026 0${Object.keys(ids).length}:00:00 +0000` });

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: 'secret' });
  const seed = [
    { from: `=?UTF-8?B?${Buffer.from('王总').toString('base64')}?= <${BOSS}>`, cc: 'li@corp.test', subject: '季度预算', id: 'budget', body: '预算需要在周五前确认。' },
    { from: `<${BOSS}>`, subject: '团建安排', id: 'offsite', body: '下周五团建，地点另行通知。' },
    { from: `<${BOSS}>`, subject: '项目计划', id: 'plan', body: '请更新项目计划。' },
    { from: '<news@shop.test>', subject: '本周特价', id: 'news', body: '特价商品。' },
  ];
  for (const m of seed) {
    imap.save(mail(m));
    ids[m.id] = null;
  }
  model = await startModel({ reply: JSON_ANSWER });
  svc = await startService({
    bin,
    env: {
      SSL_CERT_FILE: imap.caFile,
      LM_STUDIO_URL: model.baseUrl,
      LM_STUDIO_RETRY_ATTEMPTS: '0',
      LM_STUDIO_TIMEOUT: '60',
      // A stopped answer may hold one permit until the service notices.
      LM_STUDIO_MAX_CONCURRENT: '2',
      LM_STUDIO_GROUP_CHAT_TOOL_ROUNDS: '1',
    },
  });
  await addAccount(api, { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: await freePort() });
  await syncToEnd(api);
  const list = (await api('GET', '/api/v2/messages?limit=50')).body.items;
  const bySubject = Object.fromEntries(list.map((m) => [m.subject, m.id]));
  Object.assign(ids, { budget: bySubject['季度预算'], offsite: bySubject['团建安排'], plan: bySubject['项目计划'], news: bySubject['本周特价'] });
  assert.ok(ids.budget && ids.plan && ids.news, JSON.stringify(list));
});
after(async () => {
  await svc?.stop();
  await model?.stop();
  await imap?.stop();
  await browser?.close();
});

const withPage = (hash, fn) => onPage(browser, { url: `${svc.url}/app/${hash}` }, fn);

async function makeGroup(name, rules) {
  const made = await api('POST', '/api/v2/mail-groups', { name, rules });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  return made.body.item.id;
}

test('contacts: the list, a contact’s detail and recent mail, the AI profile and its failure', async () => {
  await withPage('#/contacts', async (page) => {
    const boss = page.locator(`[data-testid="contact-item"][data-address="${BOSS}"]`);
    await boss.waitFor();
    assert.match(await boss.textContent(), /王总/);
    assert.equal(await page.locator(`[data-testid="contact-item"][data-address="${ME}"]`).count(), 0, 'own address is no contact');

    // Searching narrows the list; the organisation filter names one domain.
    await page.getByTestId('contacts-search').fill('shop');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="contact-item"]').length === 1);
    await page.getByTestId('contacts-search').fill('');
    await page.getByTestId('contacts-domain').selectOption('corp.test');
    await page.locator('[data-testid="contact-item"][data-address="news@shop.test"]').waitFor({ state: 'detached' });

    await boss.click();
    const detail = page.locator(`[data-testid="contact-detail"][data-address="${BOSS}"]`);
    await detail.waitFor();
    assert.match(page.url(), /#\/contacts\?item=boss%40corp\.test$/);
    assert.equal(await page.getByTestId('contact-mail').count(), 3);
    assert.match(await page.getByTestId('contact-related').first().textContent(), /li@corp\.test/);

    // No profile yet: the page offers to make one, and shows it when made.
    await page.getByTestId('profile-make').click();
    await page.getByTestId('profile-body').waitFor({ timeout: 60000 });
    assert.match(await page.getByTestId('profile-body').textContent(), new RegExp(PROFILE));
    assert.match(await page.getByTestId('profile-body').textContent(), /季度预算/);
    await screenshot(page, 'people-contact-profile');
    const cached = (await api('GET', `/api/v2/contacts/${BOSS}/profile`)).body;
    assert.equal(cached.available, true);

    // The model server down: making it again shows the failed run plainly,
    // and the profile already there stays.
    model.script({ status: 500 });
    try {
      await page.getByTestId('profile-make').click();
      await page.getByTestId('profile-error').waitFor({ timeout: 60000 });
      assert.match(await page.getByTestId('profile-error').textContent(), /AI 分析 #\d+ 失败/);
      assert.match(await page.getByTestId('profile-body').textContent(), new RegExp(PROFILE));
      await screenshot(page, 'people-contact-profile-failed');
    } finally {
      model.script({ reply: JSON_ANSWER });
    }

    // A recent mail opens in the reading pane.
    await page.locator(`[data-testid="contact-mail"][data-id="${ids.plan}"]`).click();
    await page.locator(`[data-testid="reader"][data-id="${ids.plan}"]`).waitFor();

    // A contact without mail in the archive is said so.
    await page.evaluate(() => (window.location.hash = '#/contacts?item=nobody%40corp.test'));
    await page.getByTestId('contact-error').filter({ hasText: '联系人不存在或没有往来邮件' }).waitFor();
  });
});

test('groups: a refused rule shows the service’s reason, the mended group counts its mail and is summarised', async () => {
  await withPage('#/groups', async (page) => {
    await page.getByTestId('group-new').click();
    await page.getByTestId('group-name').fill('公司来信');
    await page.getByTestId('rule-field').selectOption('date');
    await page.getByTestId('rule-value').fill('0');
    await page.getByTestId('group-save').click();
    await page.getByTestId('group-error').filter({ hasText: '日期条件的天数必须在 1-3650 之间: 0' }).waitFor();
    await screenshot(page, 'people-group-refused');
    assert.equal((await api('GET', '/api/v2/mail-groups')).body.items.filter((g) => !g.built_in).length, 0, 'nothing saved');
    // What was typed is still there to mend.
    assert.equal(await page.getByTestId('group-name').inputValue(), '公司来信');

    await page.getByTestId('rule-field').selectOption('sender_domain');
    await page.getByTestId('rule-value').fill('corp.test');
    // Icons are picked by their names in the page's language.
    await page.getByRole('radio', { name: '公文包' }).check();
    await page.getByTestId('group-save').click();
    const pane = page.getByTestId('group-detail');
    await pane.waitFor();
    const id = await pane.getAttribute('data-id');
    assert.equal((await api('GET', '/api/v2/mail-groups')).body.items.find((g) => g.id === id).icon, 'briefcase');
    assert.match(id, /^group-[0-9a-f]{6}$/, 'a name only in Chinese gives a hashed id');
    assert.match(await page.locator(`[data-testid="group-item"][data-id="${id}"]`).textContent(), /3 封/);
    assert.match(await page.getByTestId('group-rules').textContent(), /发件域名 包含 corp\.test/);

    // Renaming keeps the id, so the chat and links that name it keep working.
    await page.getByTestId('group-edit').click();
    assert.equal(await page.getByTestId('rule-value').inputValue(), 'corp.test');
    await page.getByTestId('group-name').fill('公司邮件');
    await page.getByTestId('group-save').click();
    await page.locator(`[data-testid="group-detail"][data-id="${id}"]`).filter({ hasText: '公司邮件' }).waitFor();

    await page.getByTestId('summary-make').click();
    await page.getByTestId('summary-body').waitFor({ timeout: 60000 });
    assert.match(await page.getByTestId('summary-body').textContent(), new RegExp(PROFILE));
    await screenshot(page, 'people-group-summary');
    await page.getByTestId('group-tab-mail').click();
    await page.getByTestId('group-mail').waitFor();
    assert.deepEqual(
      (await page.getByTestId('group-mail-item').evaluateAll((els) => els.map((e) => Number(e.dataset.id)))).sort((a, b) => a - b),
      [ids.budget, ids.offsite, ids.plan].sort((a, b) => a - b),
    );

    // Reordering and deleting as the routes allow.
    const second = await makeGroup('Shop', [{ field: 'sender', operator: 'contains', patterns: ['shop.test'] }]);
    await page.reload();
    await page.locator(`[data-testid="group-item"][data-id="${second}"]`).waitFor();
    await page.locator('.group-row').nth(1).getByTestId('group-up').click();
    await page.waitForFunction((first) => document.querySelector('[data-testid="group-item"]')?.getAttribute('data-id') === first, second);
    assert.deepEqual((await api('GET', '/api/v2/mail-groups')).body.items.filter((g) => !g.built_in).map((g) => g.id), [second, id]);
    await page.locator(`[data-testid="group-item"][data-id="${second}"]`).click();
    await page.getByTestId('group-delete').click();
    await page.getByTestId('confirm-dialog').waitFor();
    await page.getByTestId('confirm-ok').click();
    await page.locator(`[data-testid="group-item"][data-id="${second}"]`).waitFor({ state: 'detached' });
    assert.deepEqual((await api('GET', '/api/v2/mail-groups')).body.items.filter((g) => !g.built_in).map((g) => g.id), [id]);
  });
});

async function chatOf(page, groupId) {
  await page.goto(`${svc.url}/app/#/groups?item=${groupId}`);
  await page.locator(`[data-testid="group-detail"][data-id="${groupId}"]`).waitFor();
  await page.getByTestId('group-tab-chat').click();
  await page.getByTestId('chat-log').waitFor();
}

test('group chat: the answer streams to its done frame and a citation opens the cited mail', async () => {
  const group = await makeGroup('Corp chat', [{ field: 'sender', operator: 'contains', patterns: [BOSS] }]);
  model.script({
    reply: JSON_ANSWER,
    delay_ms: 1500,
    chunk_delay_ms: 800,
    thinking: ['先看预算邮件。'],
    stream: ['预算需要', `在周五前确认 [信 #${ids.budget}]，`, `另见 [信 #${ids.news}]。`],
  });
  try {
    await withPage('#/groups', async (page) => {
      await chatOf(page, group);
      await page.getByTestId('chat-banner').waitFor(); // no summary yet: said, never blocking
      await page.getByTestId('chat-input').fill('预算什么时候确认？');
      await page.getByTestId('chat-input').press('Enter');
      // The status frame comes before any answer text; stopping is offered meanwhile.
      await page.locator('[data-testid="chat-phase"][data-phase="thinking"]').waitFor();
      await page.getByTestId('chat-stop').waitFor();
      // A look at the summary meanwhile does not stop the answer.
      await page.getByTestId('group-tab-summary').click();
      await page.getByTestId('group-tab-chat').click();
      // Reasoning and the first pieces are shown as they arrive, before the done frame.
      await page.getByTestId('chat-thinking').waitFor();
      await page.getByTestId('chat-live-text').filter({ hasText: '预算需要' }).waitFor();
      assert.equal(await page.getByTestId('chat-answer').count(), 0, 'shown before the answer is complete');
      await screenshot(page, 'people-group-chat-streaming');
      const answer = page.getByTestId('chat-answer');
      await answer.waitFor({ timeout: 60000 });
      assert.equal(await page.getByTestId('chat-live').count(), 0, 'the done frame ended the stream');
      assert.match(await answer.textContent(), /预算需要在周五前确认/);
      // Only the mail the model was shown is cited: the shop's mail is not in the group.
      const cites = page.getByTestId('chat-citation');
      assert.equal(await cites.count(), 1);
      assert.equal(await cites.first().getAttribute('data-id'), String(ids.budget));
      assert.match(await cites.first().textContent(), /季度预算/);
      assert.equal(await page.getByTestId('chat-cite-inline').count(), 1);
      await screenshot(page, 'people-group-chat');

      const stored = (await api('GET', `/api/v2/mail-groups/${group}/chat`)).body.items;
      assert.deepEqual(stored.map((m) => m.role), ['user', 'assistant']);
      assert.equal(stored[1].citations.length, 1);

      await page.getByTestId('chat-cite-inline').click();
      await page.locator(`[data-testid="reader"][data-id="${ids.budget}"]`).waitFor();
      assert.match(page.url(), new RegExp(`#/archive\\?id=${ids.budget}$`));

      // Back in the group, the history is read again with its citations.
      await chatOf(page, group);
      await page.getByTestId('chat-citation').waitFor();

      // A new chat starts empty; the earlier one is kept and can be reopened.
      const first = await page.getByTestId('chat-select').inputValue();
      await page.getByTestId('chat-new').click();
      await page.getByTestId('chat-citation').waitFor({ state: 'detached' });
      // The chat list comes in its own answer, maybe after the emptied history.
      await page.waitForFunction((f) => document.querySelector('[data-testid="chat-select"]')?.value !== f, first);
      await page.getByTestId('chat-select').selectOption(first);
      await page.getByTestId('chat-citation').waitFor();
      const chats = (await api('GET', `/api/v2/mail-groups/${group}/chats`)).body.items;
      assert.deepEqual(chats.map((c) => [String(c.id) === first, c.is_active]), [[true, true], [false, false]]);
    });
    // The English page writes the answer's marks in English, whatever language the answer used.
    await onPage(browser, { page: { locale: 'en-US' } }, async (page) => {
      await chatOf(page, group);
      const inline = page.getByTestId('chat-cite-inline');
      await inline.waitFor();
      assert.equal(await inline.textContent(), `[mail #${ids.budget}]`);
      assert.match(await page.getByTestId('chat-citation').textContent(), /季度预算/);
    });
  } finally {
    model.script({ reply: JSON_ANSWER });
  }
});

test('group chat: a stop of the service ends the answer with its reason, and the history marks the question', async () => {
  const group = await makeGroup('Corp stop', [{ field: 'sender', operator: 'contains', patterns: [BOSS] }]);
  const question = '服务停了会怎样？';
  const stopping = '服务正在停止，回答已中断；问题已保存，服务重新启动后可以再问一次';
  await withPage('#/groups', async (page) => {
    await chatOf(page, group);
    // What the service streams and then lists when it stops mid-answer.
    await page.route(`**/api/v2/mail-groups/${group}/chat`, async (route) => {
      if (route.request().method() === 'POST') {
        const frames = [{ status: 'thinking' }, { error: { code: 'mailGroupChat.stopping', message: stopping } }];
        await route.fulfill({ contentType: 'text/event-stream', body: frames.map((f) => `data: ${JSON.stringify(f)}\n\n`).join('') });
        return;
      }
      await route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          items: [{ id: 1, role: 'user', content: question, citations: [], created_at: new Date().toISOString(), cut_off: true }],
          summary_available: false, summary_stale: false, stale_reason: null, new_mail_count: null,
        }),
      });
    });
    await page.getByTestId('chat-input').fill(question);
    await page.getByTestId('chat-send').click();
    const error = page.getByTestId('chat-error');
    await error.waitFor();
    assert.equal(await error.getAttribute('data-code'), 'mailGroupChat.stopping');
    assert.match(await error.textContent(), /服务正在停止/);
    // Read again, the history says the question's answer was cut off.
    await page.reload();
    await page.locator(`[data-testid="group-detail"][data-id="${group}"]`).waitFor();
    await page.getByTestId('group-tab-chat').click();
    await page.getByTestId('chat-cut-off').waitFor();
    assert.match(await page.getByTestId('chat-question').first().textContent(), /服务停了会怎样/);
    assert.match(await page.getByTestId('chat-cut-off').textContent(), /服务停止时/);
    await screenshot(page, 'people-group-chat-stopping');
    await page.unroute(`**/api/v2/mail-groups/${group}/chat`);
  });
});

test('group chat: a stopped answer keeps only the question, a failing model ends in the error frame, an empty group is refused', async () => {
  const group = await makeGroup('Corp errors', [{ field: 'sender_domain', operator: 'contains', patterns: ['corp.test'] }]);
  const empty = await makeGroup('Nobody', [{ field: 'sender', operator: 'contains', patterns: ['nobody-at-all'] }]);
  try {
    await withPage('#/groups', async (page) => {
      await chatOf(page, group);
      model.script({ reply: JSON_ANSWER, delay_ms: 20000, stream: ['太迟了'] });
      await page.getByTestId('chat-input').fill('谁最常来信？');
      await page.getByTestId('chat-send').click();
      await page.locator('[data-testid="chat-phase"][data-phase="thinking"]').waitFor();
      await page.getByTestId('chat-stop').click();
      await page.getByTestId('chat-stopped').waitFor();
      assert.match(await page.getByTestId('chat-stopped').textContent(), /已停止/);
      let stored = (await api('GET', `/api/v2/mail-groups/${group}/chat`)).body.items;
      assert.deepEqual(stored.map((m) => [m.role, m.content]), [['user', '谁最常来信？']]);

      model.script({ status: 500 });
      await page.getByTestId('chat-input').fill('有哪些待办？');
      await page.getByTestId('chat-send').click();
      const error = page.getByTestId('chat-error');
      await error.waitFor({ timeout: 60000 });
      assert.equal(await error.getAttribute('data-code'), 'mailGroupChat.llmFailed');
      assert.ok((await error.textContent()).trim().length > 0);
      await page.getByTestId('chat-retry').waitFor();
      assert.equal(await page.getByTestId('chat-question').count(), 2, 'each stored question shown once');
      await screenshot(page, 'people-group-chat-error');
      stored = (await api('GET', `/api/v2/mail-groups/${group}/chat`)).body.items;
      assert.deepEqual(stored.map((m) => m.role), ['user', 'user'], 'no answer is stored');

      // Refused before any stream: the reason is shown and the question kept in the box.
      await chatOf(page, empty);
      await page.getByTestId('chat-input').fill('有邮件吗？');
      await page.getByTestId('chat-send').click();
      await page.getByTestId('chat-refused').filter({ hasText: '该邮件组没有邮件' }).waitFor();
      assert.equal(await page.getByTestId('chat-input').inputValue(), '有邮件吗？');
      assert.deepEqual((await api('GET', `/api/v2/mail-groups/${empty}/chat`)).body.items, []);
    });
  } finally {
    model.script({ reply: JSON_ANSWER });
  }
});

test('contacts, mail groups and a group’s views pass axe with every rule, in Chinese and in English', async () => {
  const id = await makeGroup('王总来信', [{ field: 'sender', operator: 'contains', patterns: [BOSS] }]);
  const views = [
    ['#/inbox', '[data-testid="message-row"]'],
    ['#/contacts', '[data-testid="contact-item"]'],
    ['#/groups', '[data-testid="group-item"]'],
    [`#/groups?item=${encodeURIComponent(id)}`, '[data-testid="group-detail"]', ['summary', 'chat', 'mail']],
  ];
  try {
    for (const locale of ['zh-CN', 'en-US']) {
      await onPage(browser, { url: `${svc.url}/app/`, page: { locale } }, async (page) => {
        for (const [hash, ready, tabs = [null]] of views) {
          await page.evaluate((h) => (window.location.hash = h), hash);
          await page.locator(ready).first().waitFor();
          for (const tab of tabs) {
            if (tab) {
              await page.getByTestId(`group-tab-${tab}`).click();
              await page.locator(`[data-testid="group-tab-${tab}"][aria-selected="true"]`).waitFor();
            }
            // What the view asks for once open has come in.
            await page.waitForLoadState('networkidle');
            assert.deepEqual(await axeViolations(page), [], `${locale} ${hash} ${tab ?? ''}`);
          }
        }
      });
    }
  } finally {
    await api('DELETE', `/api/v2/mail-groups/${encodeURIComponent(id)}`);
  }
});
