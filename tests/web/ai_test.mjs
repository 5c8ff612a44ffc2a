// Browser tests of the AI on a message and the AI settings, against the real
// service built from this tree, mail synced from Dovecot and the fake model
// server answering by the task its prompt asks for. Stored results must show
// without asking the model again, and every failure must show with its way
// forward (a retry, or saving without the probe).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { axeViolations, launch, onPage, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { freePort, mimeMail, startDovecot } from './support/peers.mjs';
import { startModel } from './support/model.mjs';
import { addAccount, apiOf, eventually, serviceOrSkip, syncToEnd } from './support/flow.mjs';

const bin = serviceOrSkip({ model: true, peers: true });

const ME = 'me@example.test';
const SUMMARY = '王经理请大家在周五前提交下季度排期。';
const PARAGRAPHS = ['Hello everyone,', 'Please hand in the schedule for next quarter by Friday.'];
const PASSAGE_EN = 'Also, the budget sheet needs your confirmation.';
const THREAD = {
  summary: '双方确认了排期提交时间，预算表待确认。',
  decisions: ['周五前提交排期'],
  open_items: ['预算表是否通过'],
  next_action: '回复李工确认预算表',
  actions: [
    { what: '确认预算表', due: '2026-12-18', who: '我方' },
    { what: '提交下季度排期', due: '', who: '我方' },
  ],
  commitments: [{ who: '李工', what: '周四前发送初稿' }],
};

// Rules by the words each task's prompt carries (the service's prompts in Chinese).
const TASK = { summary: '请概括以下邮件的核心内容', whole: '长度必须为2', passage: '长度必须为1', thread: '请分析以下邮件会话' };
const WORKING = { rules: [
  { contains: TASK.summary, reply: JSON.stringify({ summary: SUMMARY }), delay_ms: 600 },
  { contains: TASK.whole, reply: JSON.stringify({ paragraphs: PARAGRAPHS }), delay_ms: 300 },
  { contains: TASK.passage, reply: JSON.stringify({ paragraphs: [PASSAGE_EN] }) },
  { contains: TASK.thread, reply: JSON.stringify(THREAD), delay_ms: 300 },
  { contains: '你是邮件分类器', reply: JSON.stringify({ category: '工作', confidence: 0.9, reason: '会议' }) },
] };
const DOWN = { status: 503 };

let browser;
let imap;
let model;
let svc;
const ids = {};

const api = apiOf(() => svc.url);
const raw = (m) => mimeMail({ to: ME, ...m });

async function idOf(subject) {
  const r = await fetch(`${svc.url}/api/v2/messages?grouping=flat&q=${encodeURIComponent(subject)}`);
  const page = await r.json();
  assert.equal(page.items.length, 1, `one message "${subject}"`);
  return page.items[0].id;
}

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: 'secret' });
  model = await startModel(WORKING);
  // No retries: a model that is down fails the task at once.
  svc = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile, LM_STUDIO_RETRY_ATTEMPTS: '0' } });

  let r = await api('PUT', '/api/v2/settings/llm', { base_url: model.baseUrl, model: 'fake-model', probe: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  // Nothing runs after the sync on its own: each result here is one the user asked for.
  r = await api('PUT', '/api/v2/settings/analysis', {
    auto_summary_enabled: false,
    auto_summary_min_importance: 3,
    thread_summary_enabled: false,
    classify_thread_context: false,
    classify_few_shot: false,
    assistant_enabled: true,
    translation_target_language: 'en',
    output_language: 'zh',
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  r = await api('PUT', '/api/v2/classification/rules', {
    categories: [
      { name: '工作', importance: 3, rules: [{ type: 'subject', pattern: '排期' }] },
      { name: '账单', importance: 4, rules: [{ type: 'subject', pattern: '发票' }] },
    ],
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));

  imap.save(
    raw({ id: 'plan', subject: '下季度排期', from: '王经理 <wang@example.test>', date: 'Mon, 14 Dec 2026 08:00:00 +0000', body: '大家好，\r\n\r\n请在周五前提交下季度的排期。' }),
  );
  imap.save(
    raw({
      id: 'plan-re',
      subject: 'Re: 下季度排期',
      from: '李工 <li@example.test>',
      date: 'Mon, 14 Dec 2026 09:00:00 +0000',
      inReplyTo: 'plan',
      html: true,
      body: '<p>好的，我周四前把初稿发给你。</p><p>另外，预算表需要你确认。</p>',
    }),
  );
  imap.save(
    raw({ id: 'notes', subject: '周会纪要', from: '张三 <zhang@example.test>', date: 'Tue, 15 Dec 2026 08:00:00 +0000', body: '本周讨论了上线计划。\r\n\r\n下周继续。' }),
  );
  await addAccount(api, { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: await freePort() });
  await syncToEnd(api);
  // Whatever the pipeline left unclassified after the sync.
  r = await api('POST', '/api/v2/classify', {});
  assert.equal(r.status, 200, JSON.stringify(r.body));
  ids.plan = await idOf('下季度的排期');
  ids.reply = await idOf('预算表');
  ids.notes = await idOf('上线计划');
});

after(async () => {
  await svc?.stop();
  await model?.stop();
  await imap?.stop();
  await browser?.close();
});

// Each case counts the calls of its own task: other chat requests reach the
// same server meanwhile (the work after the sync, and the availability probe
// that the page's model status asks for once the service's answer is a
// minute old, which on a slow machine lands in the middle of a case).
const calls = (task) => model.calls(TASK[task]);

const until = (check, ms = 20000) => eventually('the condition', check, ms);
const withPage = (fn) => onPage(browser, {}, fn);

/** Opens a message and its AI panel, a one-line bar until asked for. */
async function openMessage(page, id) {
  await page.goto(`${svc.url}/app/#/archive?id=${id}`);
  await page.locator(`[data-testid="reader"][data-id="${id}"]`).waitFor();
  const panel = page.getByTestId('ai-panel');
  await panel.waitFor();
  if ((await panel.getAttribute('data-folded')) === 'true') await page.getByTestId('ai-fold').click();
  await page.locator('[data-testid="ai-panel"][data-folded="false"]').waitFor();
}

test('a summary is made on request, and shown again from the store without asking the model', async () => {
  await withPage(async (page) => {
    await openMessage(page, ids.plan);
    const block = page.getByTestId('ai-summary');
    assert.equal(await block.getAttribute('data-state'), 'idle');
    const before = calls('summary');
    await page.getByTestId('ai-summarize').click();
    await page.locator('[data-testid="ai-summary"][data-state="running"]').waitFor();
    await screenshot(page, 'ai-summary-running');
    await page.getByTestId('ai-summary-text').filter({ hasText: SUMMARY }).waitFor();
    assert.equal(calls('summary'), before + 1);
    await screenshot(page, 'ai-summary');

    await page.reload();
    await openMessage(page, ids.plan);
    await page.getByTestId('ai-summary-text').filter({ hasText: SUMMARY }).waitFor();
    assert.equal(calls('summary'), before + 1, 'the stored summary came without a model call');
  });
});

test('the whole mail is translated per paragraph and served from the store for the same language', async () => {
  await withPage(async (page) => {
    await openMessage(page, ids.plan);
    await page.getByTestId('ai-language').selectOption('en');
    const before = calls('whole');
    await page.getByTestId('ai-translate').click();
    await page.locator('[data-testid="ai-translation"][data-state="running"]').waitFor();
    const text = page.getByTestId('ai-translation-text');
    await text.waitFor();
    assert.deepEqual(await text.locator('p').allTextContents(), PARAGRAPHS);
    assert.equal(await text.getAttribute('lang'), 'en');
    await screenshot(page, 'ai-translation');
    assert.equal(calls('whole'), before + 1);

    // Another message and back: the same language answers from the store.
    await openMessage(page, ids.notes);
    await openMessage(page, ids.plan);
    await page.getByTestId('ai-language').selectOption('en');
    // The stored languages arrive after the message opens; the label follows them.
    await page.getByTestId('ai-translate').filter({ hasText: '显示译文' }).waitFor();
    await page.getByTestId('ai-translate').click();
    await page.getByTestId('ai-translation-text').waitFor();
    assert.deepEqual(await page.getByTestId('ai-translation-text').locator('p').allTextContents(), PARAGRAPHS);
    assert.equal(calls('whole'), before + 1, 'the stored translation came without a model call');
  });
});

async function selectInFrame(page, text) {
  const frame = page.frameLocator('[data-testid="body-frame"]');
  await frame.locator('p').nth(1).waitFor();
  await page.evaluate((wanted) => {
    const doc = document.querySelector('[data-testid="body-frame"]').contentDocument;
    const el = doc.querySelectorAll('p')[1];
    const range = doc.createRange();
    range.selectNodeContents(el);
    doc.getSelection().removeAllRanges();
    doc.getSelection().addRange(range);
    if (doc.getSelection().toString() !== wanted) throw new Error(`selected ${doc.getSelection().toString()}`);
  }, text);
}

test('a selected passage of the body is translated, kept with the message, and removable', async () => {
  await withPage(async (page) => {
    await openMessage(page, ids.reply);
    assert.equal(await page.getByTestId('ai-translate-selection').isDisabled(), true, 'nothing selected, nothing offered');
    await selectInFrame(page, '另外，预算表需要你确认。');
    await page.getByTestId('ai-selected').filter({ hasText: '预算表' }).waitFor();
    const before = calls('passage');
    await page.getByTestId('ai-translate-selection').click();
    const item = page.getByTestId('ai-selection-item');
    await item.filter({ hasText: PASSAGE_EN }).waitFor();
    assert.match(await item.first().textContent(), /另外，预算表需要你确认。/);
    await screenshot(page, 'ai-selection');
    assert.equal(calls('passage'), before + 1);

    // Kept: shown again after a reload, and the same passage answers at once.
    await page.reload();
    await openMessage(page, ids.reply);
    await page.getByTestId('ai-selection-item').filter({ hasText: PASSAGE_EN }).waitFor();
    await selectInFrame(page, '另外，预算表需要你确认。');
    await page.getByTestId('ai-translate-selection').click();
    await page.getByTestId('ai-selection-item').filter({ hasText: PASSAGE_EN }).first().waitFor();
    assert.equal(await page.getByTestId('ai-selection-item').count(), 1);
    assert.equal(calls('passage'), before + 1, 'the kept passage came without a model call');

    await page.getByTestId('ai-selection-remove').click();
    await page.getByTestId('ai-selection-item').waitFor({ state: 'detached' });
    const runs = (await api('GET', `/api/v2/messages/${ids.reply}/analyses?task_type=selection_translation`)).body.items;
    assert.deepEqual(runs, []);
  });
});

test('the conversation analysis shows its action items and is read back without the model', async () => {
  await withPage(async (page) => {
    await openMessage(page, ids.reply);
    const before = calls('thread');
    await page.getByTestId('ai-analyze').click();
    await page.locator('[data-testid="ai-thread"][data-state="running"]').waitFor();
    await page.getByTestId('ai-thread-result').waitFor();
    assert.equal(await page.getByTestId('ai-thread-summary').textContent(), THREAD.summary);
    assert.match(await page.getByTestId('ai-next-action').textContent(), /回复李工确认预算表/);
    const actions = await page.getByTestId('ai-action').allTextContents();
    assert.equal(actions.length, 2);
    assert.match(actions[0], /确认预算表.*我方.*2026-12-18/);
    assert.match(await page.getByTestId('ai-commitments').textContent(), /李工.*周四前发送初稿/);
    assert.match(await page.getByTestId('ai-decisions').textContent(), /周五前提交排期/);
    assert.match(await page.getByTestId('ai-open-items').textContent(), /预算表是否通过/);
    await screenshot(page, 'ai-thread');
    assert.equal(calls('thread'), before + 1);

    // The other member of the conversation reads the same stored analysis.
    await openMessage(page, ids.plan);
    await page.getByTestId('ai-thread-summary').filter({ hasText: THREAD.summary }).waitFor();
    assert.equal(await page.getByTestId('ai-action').count(), 2);
    assert.equal(calls('thread'), before + 1, 'read from the store');
  });
});

test('the classification shows how it was made, and a correction persists after a reload', async () => {
  await withPage(async (page) => {
    await openMessage(page, ids.plan);
    const chip = page.getByTestId('ai-classification');
    await chip.waitFor();
    assert.equal(await chip.getAttribute('data-category'), '工作');
    assert.equal(await chip.getAttribute('data-match'), 'rule');
    assert.match(await chip.textContent(), /工作.*规则/);
    await page.getByTestId('ai-correct').selectOption('账单');
    await page.locator('[data-testid="ai-classification"][data-match="user"]').waitFor();
    assert.equal(await chip.getAttribute('data-category'), '账单');
    await screenshot(page, 'ai-classification-corrected');

    await page.reload();
    await openMessage(page, ids.plan);
    await page.locator('[data-testid="ai-classification"][data-category="账单"][data-match="user"]').waitFor();
    assert.match(await page.getByTestId('ai-classification').textContent(), /账单.*手动/);
    const detail = (await api('GET', `/api/v2/messages/${ids.plan}`)).body;
    assert.deepEqual(detail.classification, { category: '账单', confidence: 1, match_type: 'user' });

    // The rules emptied elsewhere: the refusal shows, and no correction is offered any more.
    const rules = (await api('GET', '/api/v2/classification/rules')).body.categories;
    assert.equal((await api('PUT', '/api/v2/classification/rules', { categories: [] })).status, 200);
    try {
      await page.getByTestId('ai-correct').selectOption('工作');
      await page.getByRole('alert').filter({ hasText: '分类未启用' }).waitFor();
      await page.getByTestId('ai-correct').waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('ai-classification').getAttribute('data-category'), '账单');
    } finally {
      assert.equal((await api('PUT', '/api/v2/classification/rules', { categories: rules })).status, 200);
    }
  });
});

test('with the model down each task shows its failure with a retry, and the retry works once it is back', async () => {
  await withPage(async (page) => {
    model.script(DOWN);
    try {
      await openMessage(page, ids.notes);
      await page.getByTestId('ai-summarize').click();
      const failure = page.getByTestId('ai-summary-error');
      await failure.waitFor();
      // The failed run is named by its id, and the model's trouble said.
      const runs = (await api('GET', `/api/v2/messages/${ids.notes}/analyses?task_type=summary`)).body.items;
      assert.equal(runs[0].status, 'failed');
      assert.match(await failure.textContent(), new RegExp(`AI 分析 #${runs[0].id} 失败`));
      // Left and opened again: the failed attempt is still told.
      await page.reload();
      await openMessage(page, ids.notes);
      await page.getByTestId('ai-summary-last-failed').filter({ hasText: `#${runs[0].id}` }).waitFor();
      await page.getByTestId('ai-summarize').click();
      await failure.waitFor();
      await page.getByTestId('ai-model-down').waitFor();
      await page.getByTestId('ai-translate').click();
      await page.getByTestId('ai-translation-error').waitFor();
      await page.getByTestId('ai-analyze').click();
      await page.getByTestId('ai-thread-error').waitFor();
      // A passage of the plain-text body.
      await page.evaluate(() => {
        const node = document.querySelector('[data-testid="body-text"] p').firstChild;
        const range = document.createRange();
        range.setStart(node, 0);
        range.setEnd(node, '本周讨论了上线计划。'.length);
        document.getSelection().removeAllRanges();
        document.getSelection().addRange(range);
      });
      await page.getByTestId('ai-selected').filter({ hasText: '本周讨论了上线计划。' }).waitFor();
      await page.getByTestId('ai-translate-selection').click();
      assert.match(await page.getByTestId('ai-selection-error').textContent(), /划词翻译失败/);
      await screenshot(page, 'ai-model-down');
      assert.equal(await page.getByTestId('ai-summary-error-retry').count(), 1);
      assert.equal(await page.getByTestId('ai-translation-error-retry').count(), 1);
      assert.equal(await page.getByTestId('ai-thread-error-retry').count(), 1);
    } finally {
      model.script(WORKING);
    }
    await page.getByTestId('ai-summary-error-retry').click();
    await page.getByTestId('ai-summary-text').filter({ hasText: SUMMARY }).waitFor();
    await page.getByTestId('ai-model-down').waitFor({ state: 'detached' });
    await page.getByTestId('ai-thread-error-retry').click();
    await page.getByTestId('ai-thread-result').waitFor();
    await page.getByTestId('ai-selection-error-retry').click();
    await page.getByTestId('ai-selection-item').filter({ hasText: PASSAGE_EN }).waitFor();
  });
});

test('model settings are saved after the probe; an unreachable address is refused with the reason', async () => {
  await withPage(async (page) => {
    await page.goto(`${svc.url}/app/#/settings`);
    const section = page.getByTestId('settings-ai-model');
    await section.locator('[data-testid="llm-status"][data-available="true"]').waitFor();
    assert.equal(await section.getByTestId('llm-base-url').inputValue(), model.baseUrl);
    await section.getByTestId('llm-probe').click();
    await section.locator('[data-testid="llm-status"][data-available="true"]').waitFor();

    // Unreachable: refused with the reason, nothing saved.
    const nowhere = `http://127.0.0.1:${await freePort()}/v1`;
    await section.getByTestId('llm-base-url').fill(nowhere);
    await section.getByTestId('llm-save').click();
    const refused = section.locator('[data-testid="llm-error"][data-code="llm.probeFailed"]');
    await refused.waitFor({ timeout: 60000 });
    assert.match(await refused.textContent(), /无法连接模型服务/);
    await screenshot(page, 'ai-settings-probe-refused');
    assert.equal((await api('GET', '/api/v2/settings/llm')).body.base_url, model.baseUrl);

    // Saved on purpose without the probe: the status then says it is down.
    await section.getByTestId('llm-save-unprobed').click();
    await page.getByText('已保存', { exact: true }).first().waitFor();
    assert.equal(await section.getByTestId('llm-error').count(), 0);
    assert.equal((await api('GET', '/api/v2/settings/llm')).body.base_url, nowhere);
    await page.reload();
    await section.locator('[data-testid="llm-status"][data-available="false"]').waitFor();
    await screenshot(page, 'ai-settings-model-down');

    // A message says so before anything is asked, and leads to the settings.
    await openMessage(page, ids.notes);
    await page.getByTestId('ai-model-down').waitFor();
    await page.getByTestId('ai-model-settings').click();
    await section.getByTestId('llm-form').waitFor();

    // Back to the working server, with the probe.
    await section.getByTestId('llm-base-url').fill(`${model.baseUrl}/chat/completions`);
    await section.getByTestId('llm-timeout').fill('90');
    await section.getByTestId('llm-save').click();
    await section.getByTestId('llm-probe').click();
    await section.locator('[data-testid="llm-status"][data-available="true"]').waitFor();
    const saved = (await api('GET', '/api/v2/settings/llm')).body;
    assert.equal(saved.base_url, model.baseUrl, 'saved without the /chat/completions ending');
    assert.equal(saved.timeout, 90);
    assert.equal(await section.getByTestId('llm-base-url').inputValue(), model.baseUrl);

    // A key is stored and never shown again; an edit to another server says it is not carried there.
    await section.getByTestId('llm-api-key').fill('sk-local-test');
    await section.getByTestId('llm-save').click();
    await until(async () => (await api('GET', '/api/v2/settings/llm')).body.api_key_set === true);
    await page.reload();
    const key = section.getByTestId('llm-api-key');
    await section.locator('[data-testid="llm-status"][data-available="true"]').waitFor();
    assert.equal(await key.inputValue(), '');
    assert.match(await key.getAttribute('placeholder'), /已保存密钥/);
    assert.ok(!(await page.content()).includes('sk-local-test'));
    assert.equal(await section.getByTestId('llm-key-not-carried').count(), 0);
    await section.getByTestId('llm-base-url').fill('http://127.0.0.2:1/v1');
    await section.getByTestId('llm-key-not-carried').waitFor();

    // The analysis switches and languages persist.
    const analysis = page.getByTestId('settings-ai-analysis');
    await analysis.getByTestId('analysis-translation_target_language').selectOption('ja');
    await analysis.getByTestId('analysis-assistant_enabled').uncheck();
    await analysis.getByTestId('analysis-save').click();
    await until(async () => (await api('GET', '/api/v2/settings/analysis')).body.translation_target_language === 'ja');
    await page.reload();
    await analysis.getByTestId('analysis-form').waitFor();
    assert.equal(await analysis.getByTestId('analysis-translation_target_language').inputValue(), 'ja');
    assert.equal(await analysis.getByTestId('analysis-assistant_enabled').isChecked(), false);
  });
  // Leave the default language as the other tests expect it.
  const r = await api('GET', '/api/v2/settings/analysis');
  const { translation_languages: _l, ...rest } = r.body;
  assert.equal((await api('PUT', '/api/v2/settings/analysis', { ...rest, translation_target_language: 'en' })).status, 200);
});

test('the agent tool whitelist is saved and the skill file is shown and downloaded as the service serves it', async () => {
  await withPage(async (page) => {
    await page.goto(`${svc.url}/app/#/settings`);
    const section = page.getByTestId('settings-ai-agent');
    await section.getByTestId('mcp-form').waitFor();
    await section.getByTestId('mcp-preset-read').check();
    await section.getByTestId('mcp-save').click();
    await section.getByTestId('mcp-tool-count').filter({ hasText: /允许 10 个/ }).waitFor();
    const served = await (await fetch(`${svc.url}/api/v2/settings/mcp/skill`)).text();
    assert.match(served, /当前白名单：read（只读）/);
    await page.waitForFunction((text) => document.querySelector('[data-testid="settings-ai-agent"] [data-testid="mcp-skill"]')?.textContent === text, served);
    assert.match(await section.getByTestId('mcp-launch').textContent(), /^claude mcp add brevant -- /);
    await screenshot(page, 'ai-settings-agent');
    // The long skill file scrolls in its box, which the keyboard reaches.
    assert.deepEqual(await axeViolations(page, { runOnly: ['scrollable-region-focusable'] }), []);

    const [download] = await Promise.all([page.waitForEvent('download'), section.getByTestId('mcp-skill-download').click()]);
    assert.equal(download.suggestedFilename(), 'SKILL.md');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), served);

    // A custom list is stored normalised; an unknown tool is refused with the known names.
    await section.getByTestId('mcp-preset-custom').check();
    await section.getByTestId('mcp-custom').fill('mail_search, mail_read, mail_search');
    await section.getByTestId('mcp-save').click();
    await section.getByTestId('mcp-tool-count').filter({ hasText: /允许 2 个/ }).waitFor();
    assert.equal((await api('GET', '/api/v2/settings/mcp')).body.tools, 'mail_read,mail_search');
    await section.getByTestId('mcp-skill').filter({ hasText: '自定义清单：mail_read,mail_search' }).waitFor();
    await section.getByTestId('mcp-custom').fill('mail_read,send_everything');
    await section.getByTestId('mcp-save').click();
    const refused = section.getByTestId('mcp-error');
    await refused.waitFor();
    assert.match(await refused.textContent(), /classify_missing/, 'the known names are listed');
    assert.equal((await api('GET', '/api/v2/settings/mcp')).body.tools, 'mail_read,mail_search', 'nothing saved');
  });
});
