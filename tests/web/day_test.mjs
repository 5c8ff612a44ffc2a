// A new user's whole day in one browser flow, against the real service built
// from this tree, Dovecot, the recording aiosmtpd peer and the fake model
// server: the account added in the form, the first sync, reading and
// searching, a reply with an attachment, a scheduled send, the model set up
// and a conversation summarised, a mail group made and asked in its chat, a
// backup made and verified, and old mail exported to a cold-archive pack,
// taken off the archive and imported again. Every step is done on the page;
// only the seeding of Dovecot and the checks at the peers (the bytes at the
// SMTP peer, the pack's and the backup's files, the archive's answers) are not.
// Each stage leaves a screenshot.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, cspProblems, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { base64Parts, mimeMail, startDovecot, startSmtp } from './support/peers.mjs';
import { startModel } from './support/model.mjs';
import { eventually, serviceOrSkip } from './support/flow.mjs';

const bin = serviceOrSkip({ model: true, peers: true });

const ME = 'me@example.test';
const PASSWORD = 'secret';
const PACK_PASSWORD = 'a long pack password';
const THREAD = {
  summary: '李工确认了启动会时间，会议室待定。',
  decisions: ['周三上午开启动会'],
  open_items: ['会议室在哪里'],
  next_action: '订好会议室并通知大家',
  actions: [{ what: '预订会议室', due: '2026-12-16', who: '我方' }],
  commitments: [{ who: '李工', what: '准备议程' }],
};
const MODEL = { rules: [{ contains: '请分析以下邮件会话', reply: JSON.stringify(THREAD) }], reply: '{}' };

let browser;
let imap;
let smtp;
let model;
let svc;

const mail = (m) => mimeMail({ ...m, to: ME, domain: 'corp.test' });

const SEED = [
  { id: 'kickoff', from: '王经理 <wang@corp.test>', subject: '项目启动会', date: 'Mon, 14 Dec 2026 08:00:00 +0000', body: '周三上午开启动会，请大家准备。' },
  { id: 'kickoff-re', from: '李工 <li@corp.test>', subject: 'Re: 项目启动会', date: 'Mon, 14 Dec 2026 09:00:00 +0000', body: '好的，我来准备议程。会议室定在哪里？', inReplyTo: 'kickoff' },
  { id: 'budget', from: '王经理 <wang@corp.test>', subject: '季度预算', date: 'Tue, 15 Dec 2026 08:00:00 +0000', body: '请在周五前确认季度预算的明细。' },
  { id: 'party-2019', from: '老同学 <old@friends.test>', subject: '同学聚会照片', date: 'Sat, 12 Jan 2019 10:00:00 +0000', body: '聚会的照片都在这里了。' },
  { id: 'move-2019', from: '老同学 <old@friends.test>', subject: '搬家通知', date: 'Sun, 14 Jul 2019 10:00:00 +0000', body: '我们搬到新家了，欢迎来玩。' },
];

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: PASSWORD });
  for (const m of SEED) imap.save(mail(m));
  smtp = await startSmtp({ user: ME, password: PASSWORD });
  model = await startModel(MODEL);
  svc = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile, LM_STUDIO_RETRY_ATTEMPTS: '0' } });
});

after(async () => {
  await svc?.stop();
  await model?.stop();
  await smtp?.stop();
  await imap?.stop();
  await browser?.close();
});

/** What the archive answers, for checks of what the page did. */
async function archive(p) {
  const res = await fetch(`${svc.url}${p}`);
  assert.equal(res.status, 200, p);
  return res.json();
}

function localMinute(d) {
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

test("a new user's day: account, sync, read and search, reply, schedule, summary, group chat, backup, cold pack out and in", async () => {
  const { page, context, problems } = await openPage(browser);
  let stage = 'start';
  // Each stage names itself, so a failure says where the day broke, and
  // leaves its screenshot even then.
  const step = async (name, fn) => {
    stage = name;
    try {
      await fn();
    } finally {
      await screenshot(page, `day-${name}`).catch(() => undefined);
    }
  };
  const ids = {};
  try {
    await step('01-account', async () => {
      await page.goto(`${svc.url}/app/#/inbox`);
      await page.getByTestId('message-list').waitFor();
      await page.getByTestId('nav-accounts').click();
      await page.locator('[data-testid="accounts"] .empty').waitFor();
      assert.equal(await page.getByTestId('account-item').count(), 0, 'a new user has no account yet');
      await page.getByTestId('account-add').click();
      await page.getByTestId('account-email').fill(ME);
      await page.getByTestId('account-password').fill(PASSWORD);
      // example.test is no provider the service knows: the page says so and
      // opens the servers to fill in by hand.
      await page.getByTestId('detection').filter({ hasText: '未能识别服务商' }).waitFor();
      await page.getByTestId('account-imap-server').waitFor();
      await page.getByTestId('account-imap-server').fill(imap.host);
      await page.getByTestId('account-imap-port').fill(String(imap.port));
      await page.getByTestId('account-smtp-server').fill('127.0.0.1');
      await page.getByTestId('account-smtp-port').fill(String(smtp.port));
      await page.getByTestId('account-smtp-security').selectOption('plain');
      assert.ok(await page.getByTestId('account-probe').isChecked(), 'the login is tested before saving');
      await page.getByTestId('account-save').click();
      await page.getByTestId('account-item').filter({ hasText: ME }).waitFor({ timeout: 60000 });
      const saved = (await archive('/api/v2/accounts')).items;
      assert.deepEqual(
        saved.map((a) => [a.email, a.imap_server, a.imap_port, a.smtp_port, a.smtp_security, a.password_set]),
        [[ME, imap.host, imap.port, smtp.port, 'plain', true]],
      );
    });

    await step('02-sync', async () => {
      await page.getByTestId('sync-now').click();
      await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 120000 });
      assert.equal(await page.getByTestId('sync-status').getAttribute('data-status'), 'succeeded', await page.getByTestId('sync-status').textContent());
      assert.match(await page.getByTestId('sync-status').textContent(), new RegExp(`获取 ${SEED.length} 封`));
      assert.equal((await archive('/api/v2/status')).messages, SEED.length);
    });

    await step('03-read', async () => {
      await page.getByTestId('nav-inbox').click();
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="message-row"]').length === n, SEED.length);
      await page.getByTestId('message-row').filter({ hasText: '项目启动会' }).first().click();
      await page.getByTestId('reader-subject').filter({ hasText: '项目启动会' }).waitFor();
    });

    await step('04-search', async () => {
      await page.getByTestId('search').fill('预算');
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('[data-testid="message-row"]')];
        return rows.length === 1 && rows[0].textContent.includes('季度预算');
      });
      await page.getByTestId('message-row').first().click();
      await page.getByTestId('reader-subject').filter({ hasText: '季度预算' }).waitFor();
      ids.budget = Number(await page.getByTestId('reader').getAttribute('data-id'));
      await page.getByTestId('body-text').filter({ hasText: '请在周五前确认季度预算的明细。' }).waitFor();
    });

    const sheet = Buffer.from('项目,金额\n服务器,120000\n人力,80000\n');
    await step('05-reply-attachment', async () => {
      await page.getByTestId('reply').click();
      await page.getByTestId('composer').waitFor();
      assert.match(await page.getByTestId('compose-to').inputValue(), /wang@corp\.test/);
      const quoted = await page.getByTestId('compose-body').inputValue();
      await page.getByTestId('compose-body').fill(`王经理：\n\n预算明细见附件。\n\n${quoted}`);
      await page.getByTestId('compose-attach-input').setInputFiles({ name: '预算明细.csv', mimeType: 'text/csv', buffer: sheet });
      await page.getByTestId('compose-attachment').filter({ hasText: '预算明细.csv' }).waitFor();
      await screenshot(page, 'day-05-reply-composed');
      await page.getByTestId('compose-send').click();
      assert.match(await page.getByTestId('confirm-dialog').textContent(), /wang@corp\.test/);
      await page.getByTestId('confirm-ok').click();
      await page.getByTestId('composer').waitFor({ state: 'detached', timeout: 60000 });
      const [got] = await eventually('the reply at the SMTP peer', () => smtp.received().length > 0 && smtp.received());
      assert.equal(smtp.received().length, 1, 'sent once');
      assert.deepEqual(got.envelope.rcpt_tos, ['wang@corp.test']);
      assert.match(got.raw, /^In-Reply-To: <budget@corp\.test>\r?$/m);
      assert.ok(base64Parts(got.raw).some((p) => p.bytes.equals(sheet)), 'the attachment byte for byte');
      // Kept in the archive as sent mail, with its file.
      await page.getByTestId('search').fill('');
      await page.getByTestId('nav-sent').click();
      await page.getByTestId('message-row').filter({ hasText: 'Re: 季度预算' }).click();
      await page.getByTestId('reader-subject').filter({ hasText: 'Re: 季度预算' }).waitFor();
      await page.getByText('预算明细.csv').first().waitFor();
    });

    const scheduledSubject = '启动会议程（定时）';
    await step('06-schedule', async () => {
      await page.getByTestId('compose').click();
      await page.getByTestId('composer').waitFor();
      await page.getByTestId('compose-to').fill('li@corp.test');
      await page.getByTestId('compose-subject').fill(scheduledSubject);
      await page.getByTestId('compose-body').fill('李工，明早请把议程发给大家。');
      await page.getByTestId('compose-schedule').click();
      const when = new Date((await page.evaluate(() => Date.now())) + 3 * 3600 * 1000);
      await page.getByTestId('schedule-panel').getByTestId('schedule-time').fill(localMinute(when));
      await page.getByTestId('schedule-panel').getByTestId('schedule-confirm').click();
      await page.getByTestId('confirm-ok').click();
      await page.getByTestId('compose-scheduled').waitFor();
      await page.getByRole('button', { name: '关闭', exact: true }).click();
      await page.getByTestId('composer').waitFor({ state: 'detached' });
      await page.getByTestId('nav-outbox').click();
      const item = page.getByTestId('outbox-item').filter({ hasText: scheduledSubject });
      await item.waitFor();
      assert.equal(await item.getAttribute('data-state'), 'scheduled');
      const draft = (await archive('/api/v2/drafts')).items.find((d) => d.subject === scheduledSubject);
      const expected = new Date(when);
      expected.setSeconds(0, 0);
      assert.deepEqual([draft.status, new Date(draft.scheduled_at).getTime()], ['frozen', expected.getTime()]);
      assert.equal(smtp.received().length, 1, 'nothing more sent before its time');
    });

    await step('07-model', async () => {
      await page.getByTestId('nav-settings').click();
      const section = page.getByTestId('settings-ai-model');
      await section.getByTestId('llm-form').waitFor();
      await section.getByTestId('llm-base-url').fill(model.baseUrl);
      await section.getByTestId('llm-model').fill('fake-model');
      await section.getByTestId('llm-save').click();
      await section.locator('[data-testid="llm-status"][data-available="true"]').waitFor({ timeout: 60000 });
      assert.equal((await archive('/api/v2/settings/llm')).base_url, model.baseUrl);
    });

    await step('08-thread-summary', async () => {
      await page.getByTestId('nav-inbox').click();
      await page.getByTestId('search').fill('启动会');
      const reply = page.getByTestId('message-row').filter({ hasText: 'Re: 项目启动会' });
      await reply.first().click();
      await page.getByTestId('reader-subject').filter({ hasText: 'Re: 项目启动会' }).waitFor();
      // The assistant is a one-line bar until asked for.
      await page.locator('[data-testid="ai-panel"][data-folded="true"]').waitFor();
      await page.getByTestId('ai-fold').click();
      await page.getByTestId('ai-analyze').click();
      await page.getByTestId('ai-thread-result').waitFor({ timeout: 60000 });
      assert.equal(await page.getByTestId('ai-thread-summary').textContent(), THREAD.summary);
      assert.match(await page.getByTestId('ai-next-action').textContent(), /订好会议室/);
      assert.match(await page.getByTestId('ai-action').first().textContent(), /预订会议室.*我方.*2026-12-16/);
    });

    await step('09-group-chat', async () => {
      await page.getByTestId('search').fill('');
      model.script({
        ...MODEL,
        delay_ms: 300,
        chunk_delay_ms: 200,
        stream: ['王经理要求', `周五前确认季度预算 [信 #${ids.budget}]。`],
      });
      await page.getByTestId('nav-groups').click();
      await page.getByTestId('group-new').click();
      await page.getByTestId('group-name').fill('公司同事');
      await page.getByTestId('rule-field').selectOption('sender_domain');
      await page.getByTestId('rule-value').fill('corp.test');
      await page.getByTestId('group-save').click();
      const pane = page.getByTestId('group-detail');
      await pane.filter({ hasText: '公司同事' }).waitFor();
      const id = await pane.getAttribute('data-id');
      assert.match(await page.locator(`[data-testid="group-item"][data-id="${id}"]`).textContent(), /3 封/);
      await page.getByTestId('group-tab-chat').click();
      await page.getByTestId('chat-log').waitFor();
      await page.getByTestId('chat-input').fill('王经理最近要我做什么？');
      await page.getByTestId('chat-input').press('Enter');
      const answer = page.getByTestId('chat-answer');
      await answer.waitFor({ timeout: 60000 });
      assert.match(await answer.textContent(), /周五前确认季度预算/);
      const cite = page.getByTestId('chat-citation');
      assert.equal(await cite.count(), 1);
      assert.equal(await cite.first().getAttribute('data-id'), String(ids.budget));
      await screenshot(page, 'day-09-group-chat-answer');
      const stored = (await archive(`/api/v2/mail-groups/${id}/chat`)).items;
      assert.deepEqual(stored.map((m) => m.role), ['user', 'assistant']);
      await cite.first().click();
      await page.locator(`[data-testid="reader"][data-id="${ids.budget}"]`).waitFor();
      // The group now holds its mail: the inbox keeps only the rest.
      await page.getByTestId('nav-inbox').click();
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('[data-testid="message-row"]')].map((r) => r.textContent);
        return rows.length === 2 && rows.every((t) => t.includes('老同学'));
      });
    });

    await step('10-backup', async () => {
      await page.getByTestId('nav-health').click();
      await page.getByTestId('backup-create').click();
      const item = page.getByTestId('backup-item');
      await item.first().waitFor({ timeout: 60000 });
      const id = await item.first().getAttribute('data-id');
      await page.getByTestId('backup-verify').first().click();
      await page.getByTestId('backup-verified').filter({ hasText: '校验通过' }).waitFor({ timeout: 60000 });
      const backupRoot = (await archive('/api/v2/status')).storage.backup_root;
      assert.ok(fs.statSync(path.join(backupRoot, id)).isDirectory(), 'the backup is on disk');
    });

    let packName;
    await step('11-cold-export', async () => {
      await page.getByTestId('cold-before').fill('2021-01-01');
      await page.getByTestId('cold-estimate').click();
      await page.getByTestId('cold-estimate-result').filter({ hasText: '2 封' }).waitFor();
      await page.getByTestId('cold-password').fill(PACK_PASSWORD);
      await page.getByTestId('cold-password-again').fill(PACK_PASSWORD);
      await page.getByTestId('cold-export').click();
      const pack = page.getByTestId('pack-item');
      await pack.first().waitFor({ timeout: 60000 });
      packName = await pack.first().getAttribute('data-name');
      const { cold_root: coldRoot } = await archive('/api/v2/cold-archive/packs');
      const bytes = fs.readFileSync(path.join(coldRoot, packName));
      assert.ok(bytes.length > 0, 'the pack is written');
      for (const text of ['同学聚会照片', '聚会的照片都在这里了', '搬家通知', 'old@friends.test']) {
        assert.ok(!bytes.includes(Buffer.from(text)), `the pack does not hold "${text}" in the clear`);
      }
      assert.equal((await archive('/api/v2/status')).messages, SEED.length + 1, 'exporting keeps the local mail');
    });

    await step('12-cold-delete', async () => {
      await page.getByTestId('pack-open').click();
      await page.getByTestId('pack-password').fill(PACK_PASSWORD);
      await page.getByTestId('pack-delete').click();
      assert.match(await page.getByTestId('confirm-dialog').textContent(), new RegExp(packName));
      await page.getByTestId('confirm-ok').click();
      await page.getByTestId('pack-outcome').filter({ hasText: '已删除 2 封' }).waitFor({ timeout: 60000 });
      const left = (await archive(`/api/v2/messages?grouping=flat&limit=50&q=${encodeURIComponent('聚会')}`)).items;
      assert.deepEqual(left, [], 'the old mail left the archive');
    });

    await step('13-cold-import', async () => {
      await page.getByTestId('pack-open').click();
      await page.getByTestId('pack-password').fill(PACK_PASSWORD);
      await page.getByTestId('pack-import').click();
      await page.getByTestId('pack-outcome').filter({ hasText: '已导入 2 封' }).waitFor({ timeout: 60000 });
      await page.getByTestId('status-messages').filter({ hasText: new RegExp(`^${SEED.length + 1}$`) }).waitFor();
      // Back in the archive as it was, and found by the search on the page.
      const back = (await archive(`/api/v2/messages?grouping=flat&limit=50&q=${encodeURIComponent('聚会')}`)).items;
      assert.deepEqual(back.map((m) => m.subject), ['同学聚会照片']);
      await page.getByTestId('nav-inbox').click();
      await page.getByTestId('search').fill('搬家');
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('[data-testid="message-row"]')];
        return rows.length === 1 && rows[0].textContent.includes('搬家通知');
      });
      await page.getByTestId('message-row').filter({ hasText: '搬家通知' }).first().click();
      await page.getByTestId('body-text').filter({ hasText: '我们搬到新家了，欢迎来玩。' }).waitFor();
    });

    stage = 'end';
    assert.deepEqual(cspProblems(problems), [], 'no CSP violation or page error all day');
  } catch (err) {
    err.message = `at stage ${stage}: ${err.message}`;
    throw err;
  } finally {
    await context.close();
  }
});
