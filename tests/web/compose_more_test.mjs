// Browser tests of the composer's attachments, signatures, templates, draft
// assist, scheduled send, cloud attachments and recipient names, against the
// real service built from this tree, the recording aiosmtpd peer, the S3
// stand-in and a fake OpenAI-compatible model server on loopback. What the
// page does is checked where it lands: the bytes at the SMTP peer, the
// object in the storage, the draft on the service.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { contrastOf, launch, onPage, openPage, cspProblems, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { base64Parts, freePort, missingPeers, startDovecot, startS3, startSmtp } from './support/peers.mjs';
import { addAccount, apiOf, serviceOrSkip } from './support/flow.mjs';

const bin = serviceOrSkip();

const ME = 'me@example.test';
const MiB = 1024 * 1024;
// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

/** An OpenAI-compatible model server: each chat request takes the next scripted answer. */
async function startModel() {
  const replies = [];
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ path: req.url, body });
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'fake-model' }] }));
        return;
      }
      const next = replies.shift() ?? { status: 200, content: '{"subject":"","body":""}' };
      res.writeHead(next.status, { 'Content-Type': 'application/json' });
      res.end(
        next.status === 200
          ? JSON.stringify({ choices: [{ message: { role: 'assistant', content: next.content }, finish_reason: 'stop' }] })
          : JSON.stringify({ error: { message: next.content } }),
      );
    });
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    push: (reply) => replies.push(reply),
    stop: () => new Promise((r) => server.close(r)),
  };
}

let browser;
let svc;
let smtp;
let s3;
let model;

const api = apiOf(() => svc.url);

before(async () => {
  browser = await launch();
  // One recipient greylisted: refused for now at the first try only.
  smtp = await startSmtp({ user: ME, password: 'secret', defer: ['grey@example.test'], defer_once: true });
  s3 = await startS3();
  model = await startModel();
  svc = await startService({
    bin,
    env: {
      // The smallest draft attachment limit, so a refusal needs only 1.5 MB.
      ATTACHMENT_MAX_SIZE_MB: '1',
      CLOUD_ATTACHMENT_PROTOCOL: 's3',
      CLOUD_ATTACHMENT_MAX_SIZE_MB: '2',
      CLOUD_ATTACHMENT_S3_ENDPOINT: s3.endpoint,
      CLOUD_ATTACHMENT_S3_BUCKET: 'data',
      CLOUD_ATTACHMENT_S3_REGION: s3.region,
      CLOUD_ATTACHMENT_S3_PATH_STYLE: 'true',
      BREVANT_S3_ACCESS_KEY: s3.accessKey,
      BREVANT_S3_SECRET_KEY: s3.secretKey,
      LM_STUDIO_URL: model.url,
      LM_STUDIO_MODEL: 'fake-model',
    },
  });
  await addAccount(api, { email: ME, label: '我的邮箱', imap_server: '127.0.0.1', imap_port: await freePort(), smtp_port: smtp.port });
});
after(async () => {
  await svc?.stop();
  await model?.stop();
  await s3?.stop();
  await smtp?.stop();
  await browser?.close();
});

const withPage = (fn) => onPage(browser, { url: `${svc.url}/app/#/inbox`, ready: '[data-testid="message-list"]' }, fn);

async function openComposer(page, { to = 'li@example.test', subject, body = '' } = {}) {
  await page.getByTestId('compose').click();
  await page.getByTestId('composer').waitFor();
  if (to) await page.getByTestId('compose-to').fill(to);
  await page.getByTestId('compose-subject').fill(subject);
  if (body) await page.getByTestId('compose-body').fill(body);
}

async function sendAndWait(page, subject) {
  const before = smtp.received().length;
  await page.getByTestId('compose-send').click();
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('composer').waitFor({ state: 'detached', timeout: 60000 });
  const deadline = Date.now() + 30000;
  for (;;) {
    const got = smtp.received().slice(before).find((m) => m.raw.includes(subject) || m.raw.includes(Buffer.from(subject).toString('base64').slice(0, 12)));
    if (got) return got;
    assert.ok(Date.now() < deadline, 'the message reached the SMTP peer');
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The message's headers and every base64 part decoded, as text. */
function textOf(raw) {
  const [head, ...rest] = raw.split(/\r?\n\r?\n/);
  // A single-part message: its own body is the one base64 text.
  const single = /^Content-Transfer-Encoding: base64/im.test(head) ? [Buffer.from(rest.join('').replace(/\s+/g, ''), 'base64').toString('utf8')] : [];
  return [raw, ...single, ...base64Parts(raw).map((p) => p.bytes.toString('utf8'))].join('\n');
}

async function dropFiles(page, files) {
  const dt = await page.evaluateHandle((list) => {
    const d = new DataTransfer();
    for (const f of list) d.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    return d;
  }, files.map((f) => ({ name: f.name, type: f.type, b64: f.bytes.toString('base64') })));
  await page.dispatchEvent('[data-testid="composer"]', 'dragenter', { dataTransfer: dt });
  await page.getByTestId('compose-drop').waitFor();
  await screenshot(page, 'compose-drop-target');
  await page.dispatchEvent('[data-testid="composer"]', 'drop', { dataTransfer: dt });
}

test('files attached by button and by drop reach the SMTP peer byte for byte, with progress while uploading', async () => {
  await withPage(async (page) => {
    const subject = `附件 ${Date.now()}`;
    await openComposer(page, { subject, body: '见附件。' });
    // A slow upload link, so the progress is there to be seen.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
    const report = Buffer.alloc(700 * 1024, 'q');
    report.write('第四季度报告', 0);
    await page.getByTestId('compose-attach-input').setInputFiles({ name: '报告.txt', mimeType: 'text/plain', buffer: report });
    const progress = page.getByTestId('compose-upload').locator('progress');
    await progress.waitFor();
    await page.waitForFunction(() => Number(document.querySelector('[data-testid="compose-upload"] progress')?.getAttribute('value') ?? 0) > 0);
    await screenshot(page, 'compose-upload-progress');
    await page.getByTestId('compose-attachment').filter({ hasText: '报告.txt' }).waitFor({ timeout: 30000 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

    const sheet = Buffer.from('a,b\n1,2\n');
    const wrong = Buffer.from('not this one');
    await dropFiles(page, [
      { name: 'data.csv', type: 'text/csv', bytes: sheet },
      { name: 'wrong.txt', type: 'text/plain', bytes: wrong },
    ]);
    await page.getByTestId('compose-attachment').filter({ hasText: 'data.csv' }).waitFor();
    // Taken off again before sending.
    await page.getByTestId('compose-attachment').filter({ hasText: 'wrong.txt' }).getByRole('button').click();
    await page.getByTestId('compose-attachment').filter({ hasText: 'wrong.txt' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('compose-upload').count(), 0, 'no upload left running');
    await screenshot(page, 'compose-attachments');

    const got = await sendAndWait(page, subject);
    const parts = base64Parts(got.raw);
    const byName = (re) => parts.find((p) => re.test(p.head));
    assert.ok(byName(/filename\*?=.*(%E6%8A%A5|=\?utf-8\?)|报告/i), `the report is attached: ${parts.map((p) => p.head).join(' | ')}`);
    assert.ok(parts.some((p) => p.bytes.equals(report)), 'the report bytes as they were');
    assert.ok(parts.some((p) => p.bytes.equals(sheet) && /data\.csv/.test(p.head)), 'the dropped file as it was');
    assert.ok(!parts.some((p) => p.bytes.equals(wrong)), 'the removed file stays behind');
  });
});

test('a file over the attachment limit is refused with the reason and can go as a cloud link instead', async () => {
  await withPage(async (page) => {
    const subject = `大文件 ${Date.now()}`;
    await openComposer(page, { subject, body: '视频在链接里。' });
    // Refused by the route (over the limit) and by the body-size gate before
    // it (over the limit and the gate's megabyte more): the same reason.
    const big = Buffer.alloc(Math.floor(1.5 * MiB), 7);
    const huge = Buffer.alloc(3 * MiB, 8);
    await page.getByTestId('compose-attach-input').setInputFiles([
      { name: 'movie.bin', mimeType: 'application/octet-stream', buffer: big },
      { name: 'huge.bin', mimeType: 'application/octet-stream', buffer: huge },
    ]);
    const refused = page.getByTestId('compose-upload-error').filter({ hasText: 'movie.bin' });
    const refusedHuge = page.getByTestId('compose-upload-error').filter({ hasText: 'huge.bin' });
    await refused.waitFor();
    await refusedHuge.waitFor();
    // Each with the limit and the file's own size.
    assert.match(await refused.textContent(), /附件超过大小限制（上限 1\.0 MB，此文件 1\.5 MB）/);
    assert.match(await refusedHuge.textContent(), /附件超过大小限制（上限 1\.0 MB，此文件 3\.0 MB）/);
    await screenshot(page, 'compose-attachment-too-large');
    const draft = (await api('GET', '/api/v2/drafts')).body.items.find((d) => d.subject === subject);
    assert.equal((await api('GET', `/api/v2/drafts/${draft.id}`)).body.attachments.length, 0, 'nothing attached');
    await refusedHuge.getByRole('button', { name: '关闭提示' }).click();
    // Over the storage's own limit: refused on the page, before any byte goes up.
    const cloudPosts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/v2/cloud-attachments') cloudPosts.push(r.url());
    });
    await page.getByTestId('compose-cloud-input').setInputFiles({ name: 'huge.bin', mimeType: 'application/octet-stream', buffer: huge });
    const hugeCloud = page.getByTestId('compose-upload-error').filter({ hasText: 'huge.bin' });
    await hugeCloud.waitFor();
    assert.match(await hugeCloud.textContent(), /超过云附件大小限制（2097152 字节）/);
    assert.deepEqual(cloudPosts, []);
    await hugeCloud.getByRole('button', { name: '关闭提示' }).click();

    await refused.getByTestId('compose-retry-cloud').click();
    const link = page.getByTestId('compose-cloud-link').filter({ hasText: 'movie.bin' });
    await link.waitFor({ timeout: 60000 });
    const href = await link.locator('a').getAttribute('href');
    assert.ok(href.startsWith(`${s3.endpoint}/data/brevant/`), href);
    await page.waitForFunction((h) => document.querySelector('[data-testid="compose-body"]').value.includes(h), href);
    // The link stands apart from the bracket after it, and its expiry says the zone.
    const line = (await page.getByTestId('compose-body').inputValue()).split('\n').find((l) => l.includes(href));
    assert.ok(line.includes(`${href} （`), line);
    assert.match(line, /（\d{4}\/\d{1,2}\/\d{1,2} \d\d:\d\d:\d\d UTC([+-]\d\d:\d\d)? 前有效）$/);
    // The composer's own row says the same, with its zone.
    assert.match(await link.textContent(), / UTC([+-]\d\d:\d\d)? 前有效）/);
    await screenshot(page, 'compose-cloud-link');
    const stored = s3.objects('data').filter((o) => o.key.endsWith('movie.bin'));
    assert.equal(stored.length, 1);
    assert.ok(stored[0].bytes.equals(big), 'the storage holds the file as it was');
    const rows = (await api('GET', '/api/v2/cloud-attachments')).body.items;
    assert.equal(rows.find((r) => r.link_url === href)?.draft_id, draft.id);

    // Another file by the cloud button, taken back: its object and its line go.
    await page.getByTestId('compose-cloud-input').setInputFiles({ name: 'draft.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 draft') });
    const second = page.getByTestId('compose-cloud-link').filter({ hasText: 'draft.pdf' });
    await second.waitFor();
    const secondHref = await second.locator('a').getAttribute('href');
    await page.waitForFunction((h) => document.querySelector('[data-testid="compose-body"]').value.includes(h), secondHref);
    assert.equal(s3.objects('data').filter((o) => o.key.endsWith('draft.pdf')).length, 1);
    await second.getByRole('button').click();
    await second.waitFor({ state: 'detached' });
    assert.ok(!(await page.getByTestId('compose-body').inputValue()).includes(secondHref), 'its line left the body');
    assert.equal(s3.objects('data').filter((o) => o.key.endsWith('draft.pdf')).length, 0, 'its object left the storage');

    const got = await sendAndWait(page, subject);
    assert.ok(textOf(got.raw).includes(href), 'the link travels in the body');
    assert.ok(!textOf(got.raw).includes(secondHref));
    assert.ok(!got.raw.includes(big.subarray(0, 64).toString('base64')), 'the file itself does not');
  });
});

test('a signature written with a picture in the settings goes out with the mail as an inline image', async () => {
  await withPage(async (page) => {
    await page.getByTestId('nav-settings').click();
    const section = page.getByTestId('settings-signatures');
    await section.getByTestId('signature-new').click();
    await section.getByTestId('signature-name').fill('工作签名');
    await section.getByTestId('signature-editor').click();
    await page.keyboard.type('王小明 · 研发部');
    await section.getByTestId('signature-image-input').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG });
    await section.getByTestId('signature-editor').locator('img').waitFor();
    await screenshot(page, 'signature-editor');
    await section.getByTestId('signature-save').click();
    const item = section.getByTestId('signature-item').filter({ hasText: '工作签名' });
    await item.waitFor();
    await item.locator('img').waitFor();
    assert.ok(await item.locator('img').evaluate((img) => img.complete && img.naturalWidth === 1), 'the picture loads from the service');
    const sigs = (await api('GET', '/api/v2/signatures')).body;
    const sig = sigs.items.find((s) => s.name === '工作签名');
    assert.match(sig.html, /src="cid:sig\.[0-9a-f]{16}\.brevant"/);
    await screenshot(page, 'signature-list');

    // A signature written elsewhere with inline styles: shown and edited here
    // without a policy violation, and saved with its styles.
    const styled = await api('POST', '/api/v2/signatures', { name: '彩色签名', html: '<p style="color: #c00">红色的字</p>' });
    assert.equal(styled.status, 201, JSON.stringify(styled.body));
    await page.reload();
    await section.getByTestId('signature-item').filter({ hasText: '彩色签名' }).getByRole('button', { name: '修改' }).click();
    await section.getByTestId('signature-editor').click();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await section.getByTestId('signature-save').click();
    await section.getByTestId('signature-item').filter({ hasText: '红色的字!' }).waitFor();
    const restyled = (await api('GET', '/api/v2/signatures')).body.items.find((s) => s.name === '彩色签名');
    assert.match(restyled.html, /<p style="color: #c00">红色的字!<\/p>/);

    // The first generic signature is the default: the composer starts with it.
    const subject = `签名 ${Date.now()}`;
    await page.getByTestId('nav-inbox').click();
    await openComposer(page, { subject, body: '你好' });
    assert.equal(await page.getByTestId('compose-signature').inputValue(), sig.id);
    await page.getByTestId('compose-signature-preview').locator('img').waitFor();
    await screenshot(page, 'compose-signature');
    const got = await sendAndWait(page, subject);
    const cid = sig.images[0].cid;
    assert.ok(textOf(got.raw).includes(`src="cid:${cid}"`), 'the HTML refers to the picture');
    assert.match(got.raw, new RegExp(`Content-ID: <?${cid.replace(/\./g, '\\.')}>?`));
    assert.ok(base64Parts(got.raw).some((p) => p.bytes.equals(PNG)), 'the picture bytes are in the mail');
    assert.match(textOf(got.raw), /王小明 · 研发部/);
  });
});

test('a template made in the settings fills the composer', async () => {
  await withPage(async (page) => {
    await page.getByTestId('nav-settings').click();
    const section = page.getByTestId('settings-templates');
    await section.getByTestId('template-new').click();
    // The registry's own rule, answered by the service, is shown in the form.
    await section.getByTestId('template-name').fill('周会通知');
    await section.getByTestId('template-body').fill('   ');
    await section.getByTestId('template-save').click();
    await section.getByTestId('template-error').waitFor();
    assert.match(await section.getByTestId('template-error').textContent(), /模板正文不能为空/);
    await section.getByTestId('template-subject').fill('周会：{日期}');
    await section.getByTestId('template-body').fill('各位好，\n\n本周周会在 {地点} 举行。');
    await section.getByTestId('template-save').click();
    await section.getByTestId('template-item').filter({ hasText: '周会通知' }).waitFor();
    await screenshot(page, 'template-settings');

    await page.getByTestId('nav-inbox').click();
    await page.getByTestId('compose').click();
    await page.getByTestId('composer').waitFor();
    await page.getByTestId('compose-template').selectOption({ label: '周会通知' });
    await page.waitForFunction(() => document.querySelector('[data-testid="compose-body"]').value.includes('{地点}'));
    assert.equal(await page.getByTestId('compose-subject').inputValue(), '周会：{日期}', 'texts as written, nothing expanded');
    assert.equal(await page.getByTestId('compose-body').inputValue(), '各位好，\n\n本周周会在 {地点} 举行。');
    await screenshot(page, 'compose-template');
    await page.getByTestId('compose-discard').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
  });
});

test('draft assist fills subject and body from the model only when the suggestion is taken, and says why it failed', async () => {
  await withPage(async (page) => {
    await page.getByTestId('compose').click();
    await page.getByTestId('composer').waitFor();
    await page.getByTestId('compose-to').fill('li@example.test');
    await page.getByTestId('compose-assist').click();
    const panel = page.getByTestId('assist-panel');
    await panel.getByTestId('assist-instruction').fill('约李雷下周二开会');

    // An answer the service cannot read, twice (it asks once more).
    model.push({ status: 200, content: '抱歉，我不会写。' });
    model.push({ status: 200, content: '抱歉，我不会写。' });
    await panel.getByTestId('assist-run').click();
    await panel.getByTestId('assist-error').waitFor({ timeout: 60000 });
    assert.match(await panel.getByTestId('assist-error').textContent(), /起草辅助失败/);
    await screenshot(page, 'compose-assist-failed');

    const asked = model.requests.length;
    model.push({ status: 200, content: JSON.stringify({ subject: '下周二开会', body: '李雷你好，\n\n下周二上午十点开会可以吗？' }) });
    await panel.getByTestId('assist-run').click();
    await panel.getByTestId('assist-suggestion').waitFor({ timeout: 60000 });
    const sent = model.requests.slice(asked).find((r) => r.path.endsWith('/chat/completions'));
    assert.match(sent.body, /约李雷下周二开会/, 'the instruction reached the model');
    assert.equal(await page.getByTestId('compose-body').inputValue(), '', 'nothing changes before the suggestion is taken');
    await screenshot(page, 'compose-assist-suggestion');
    await panel.getByTestId('assist-use').click();
    assert.equal(await page.getByTestId('compose-subject').inputValue(), '下周二开会');
    assert.equal(await page.getByTestId('compose-body').inputValue(), '李雷你好，\n\n下周二上午十点开会可以吗？');
    await page.getByTestId('compose-discard').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
  });
});

test('a scheduled send is refused too soon, then shown frozen, cancelled back to editing, and listed in the outbox', async () => {
  await withPage(async (page) => {
    const subject = `定时 ${Date.now()}`;
    await openComposer(page, { subject, body: '明早发出。' });
    await page.getByTestId('compose-schedule').click();
    const panel = page.getByTestId('schedule-panel');
    const local = (d) => {
      const two = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    };
    const clock = await page.evaluate(() => Date.now());
    // This very minute: the service wants at least one minute ahead.
    await panel.getByTestId('schedule-time').fill(local(new Date(clock)));
    await panel.getByTestId('schedule-confirm').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('compose-error').filter({ hasText: '一分钟' }).waitFor();
    await screenshot(page, 'compose-schedule-too-soon');

    const when = new Date(clock + 3 * 3600 * 1000);
    await panel.getByTestId('schedule-time').fill(local(when));
    await panel.getByTestId('schedule-confirm').click();
    const dialog = page.getByTestId('confirm-dialog');
    assert.match(await dialog.textContent(), /li@example\.test/);
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('compose-scheduled').waitFor();
    assert.ok(await page.getByTestId('compose-body').isDisabled(), 'the frozen mail cannot be edited');
    let draft = (await api('GET', '/api/v2/drafts', undefined)).body.items.find((d) => d.subject === subject);
    assert.equal(draft.status, 'frozen');
    const expected = new Date(when);
    expected.setSeconds(0, 0);
    assert.equal(new Date(draft.scheduled_at).getTime(), expected.getTime());
    await screenshot(page, 'compose-scheduled');

    await page.getByTestId('compose-unschedule').click();
    await page.getByTestId('compose-scheduled').waitFor({ state: 'detached' });
    assert.ok(await page.getByTestId('compose-body').isEnabled());
    draft = (await api('GET', `/api/v2/drafts/${draft.id}`)).body;
    assert.deepEqual([draft.status, draft.scheduled_at], ['editing', null]);

    await page.getByTestId('compose-schedule').click();
    await panel.getByTestId('schedule-time').fill(local(when));
    await panel.getByTestId('schedule-confirm').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('compose-scheduled').waitFor();
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    await page.getByTestId('nav-outbox').click();
    const item = page.getByTestId('outbox-item').filter({ hasText: subject });
    await item.waitFor();
    assert.equal(await item.getAttribute('data-state'), 'scheduled');
    await screenshot(page, 'outbox-scheduled');
    assert.equal(smtp.received().filter((m) => m.raw.includes(subject)).length, 0, 'nothing sent before its time');
    // Never tried: it would go now, not "again"; taking it back says it ends the schedule.
    assert.equal(await item.getByTestId('outbox-resend').textContent(), '立即发送');
    assert.equal(await item.getByTestId('outbox-edit').textContent(), '取消定时并编辑');
    await item.getByTestId('outbox-edit').click();
    await page.getByTestId('toast').filter({ hasText: '已取消定时发送' }).waitFor();
    await page.getByTestId('composer').waitFor();
    draft = (await api('GET', `/api/v2/drafts/${draft.id}`)).body;
    assert.deepEqual([draft.status, draft.scheduled_at], ['editing', null]);
  });
});

test('a typed recipient name is kept with the draft and the page says the mail carries only the address', async () => {
  await withPage(async (page) => {
    const subject = `显示名 ${Date.now()}`;
    await openComposer(page, { to: '张三 <zhangsan@example.test>, "Li, Lei" <lilei@example.test>', subject, body: '你好' });
    const note = page.getByTestId('compose-names-note');
    await note.waitFor();
    assert.match(await note.textContent(), /张三 <zhangsan@example\.test> → zhangsan@example\.test/);
    assert.match(await page.getByTestId('compose-from-note').textContent(), /me@example\.test/);
    await screenshot(page, 'compose-recipient-names');
    // Saved and reopened: the names come back with the addresses.
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    const draft = (await api('GET', '/api/v2/drafts')).body.items.find((d) => d.subject === subject);
    assert.deepEqual(draft.to, ['zhangsan@example.test', 'lilei@example.test']);
    await page.getByTestId('nav-drafts').click();
    await page.getByTestId('draft-item').filter({ hasText: subject }).click();
    await page.waitForFunction((s) => document.querySelector('[data-testid="compose-subject"]')?.value === s, subject);
    assert.equal(await page.getByTestId('compose-to').inputValue(), '张三 <zhangsan@example.test>, "Li, Lei" <lilei@example.test>');

    const got = await sendAndWait(page, subject);
    assert.deepEqual(got.envelope.rcpt_tos, ['zhangsan@example.test', 'lilei@example.test']);
    assert.match(got.raw, /^To: zhangsan@example\.test, lilei@example\.test\r?$/m);
    assert.match(got.raw, /^From: me@example\.test\r?$/m);
  });
});

test('a draft with a rich body says plain editing drops its formatting, and the edited text is what goes', async () => {
  await withPage(async (page) => {
    const subject = `富文本 ${Date.now()}`;
    const created = await api('POST', '/api/v2/drafts', { to: ['li@example.test'], subject, body_html: '<p><b>旧的</b>正文</p>' });
    assert.equal(created.status, 201, JSON.stringify(created.body));
    const id = created.body.id;
    const open = async () => {
      await page.getByTestId('nav-drafts').click();
      await page.getByTestId('draft-item').filter({ hasText: subject }).click();
      await page.waitForFunction((s) => document.querySelector('[data-testid="compose-subject"]')?.value === s, subject);
    };
    // Saved with the body untouched: the rich body stays.
    await open();
    await page.getByTestId('compose-rich-note').waitFor();
    await screenshot(page, 'compose-rich-draft');
    await page.getByTestId('compose-cc').fill('wang@example.test');
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    const kept = (await api('GET', `/api/v2/drafts/${id}`)).body;
    assert.deepEqual(kept.cc, ['wang@example.test']);
    assert.match(kept.body_html, /<b>旧的<\/b>/);

    await open();
    await page.getByTestId('compose-body').fill('新的正文');
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    const detail = (await api('GET', `/api/v2/drafts/${id}`)).body;
    assert.deepEqual([detail.body_html, detail.body_text], [null, '新的正文']);
  });
});

test('cloud links are listed in the settings to take back, and a discarded draft takes its own with it', async () => {
  await withPage(async (page) => {
    const subject = `丢弃 ${Date.now()}`;
    // The contacts view first: its count badges' style is in the page then,
    // and the cloud badge must stay readable beside it.
    await page.getByTestId('nav-contacts').click();
    await page.getByTestId('contacts').waitFor();
    await openComposer(page, { subject, body: '不发了' });
    await page.getByTestId('compose-cloud-input').setInputFiles({ name: 'discarded.zip', mimeType: 'application/zip', buffer: Buffer.from('PK zip') });
    await page.getByTestId('compose-cloud-link').filter({ hasText: 'discarded.zip' }).waitFor();
    const badge = page.getByTestId('compose-cloud-link').filter({ hasText: 'discarded.zip' }).locator('.badge');
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      const r = await contrastOf(badge);
      assert.ok(r >= 4.5, `${colorScheme}: the cloud badge has ${r.toFixed(2)}:1`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(s3.objects('data').filter((o) => o.key.endsWith('discarded.zip')).length, 1);
    await page.getByTestId('compose-discard').click();
    assert.match(await page.getByTestId('confirm-dialog').textContent(), /1 个附件/, 'the question says what goes with it');
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached' });
    assert.equal(s3.objects('data').filter((o) => o.key.endsWith('discarded.zip')).length, 0, 'the never-sent file left the storage');
    assert.ok(!(await api('GET', '/api/v2/cloud-attachments')).body.items.some((r) => r.filename === 'discarded.zip'));

    const kept = await api('POST', '/api/v2/drafts', { to: ['li@example.test'], subject: `${subject} 2` });
    const form = new FormData();
    form.append('draft_id', String(kept.body.id));
    form.append('file', new Blob([Buffer.from('shared earlier')]), '早先的文件.txt');
    const up = await fetch(`${svc.url}/api/v2/cloud-attachments`, { method: 'POST', body: form });
    assert.equal(up.status, 201, await up.text());
    await page.getByTestId('nav-settings').click();
    const section = page.getByTestId('settings-cloud-links');
    const item = section.getByTestId('cloud-link-item').filter({ hasText: '早先的文件.txt' });
    await item.waitFor();
    assert.match(await section.textContent(), /S3 存储/);
    assert.match(await item.textContent(), / UTC([+-]\d\d:\d\d)? 前有效）/);
    await screenshot(page, 'settings-cloud-links');
    await item.getByTestId('cloud-link-delete').click();
    await page.getByTestId('confirm-ok').click();
    await item.waitFor({ state: 'detached' });
    assert.equal(s3.objects('data').filter((o) => o.key.endsWith('.txt') && o.bytes.toString() === 'shared earlier').length, 0);
  });
});

// A reply to archived mail: draft assist answers from the original (its
// sender and subject reach the model), the suggestion is taken, a file is
// attached, and the reply reaches the SMTP peer threaded, with the file.
test('a reply drafted by assist from the archived original goes out threaded with an attachment', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  const imap = await startDovecot({ user: ME, password: 'secret' });
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile, LM_STUDIO_URL: model.url, LM_STUDIO_MODEL: 'fake-model' } });
  const { page, context, problems } = await openPage(browser);
  try {
    imap.save(
      'From: 韩梅梅 <han@example.test>\r\nTo: me@example.test\r\nSubject: 预算审批\r\n' +
        'Message-ID: <budget-1@example.test>\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n' +
        'Content-Type: text/plain; charset=UTF-8\r\n\r\n请在周五前批复明年的预算。\r\n',
    );
    await addAccount(apiOf(() => mail.url), { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: smtp.port });
    await page.goto(`${mail.url}/app/#/archive`);
    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 120000 });
    await page.getByTestId('nav-inbox').click();
    await page.getByTestId('message-row').filter({ hasText: '预算审批' }).click();
    await page.getByTestId('reader-subject').filter({ hasText: '预算审批' }).waitFor();
    await page.getByTestId('reply').click();
    await page.getByTestId('composer').waitFor();

    await page.getByTestId('compose-assist').click();
    const panel = page.getByTestId('assist-panel');
    assert.equal(await panel.getByTestId('assist-mode').inputValue(), 'reply');
    await panel.getByTestId('assist-instruction').fill('同意，附上明细');
    const asked = model.requests.length;
    model.push({ status: 200, content: JSON.stringify({ subject: 'Re: 预算审批', body: '韩经理：\n\n同意预算，明细见附件。' }) });
    await panel.getByTestId('assist-run').click();
    await panel.getByTestId('assist-suggestion').waitFor({ timeout: 60000 });
    const prompt = model.requests.slice(asked).find((r) => r.path.endsWith('/chat/completions')).body;
    assert.match(prompt, /韩梅梅/, 'the original sender is the context');
    assert.match(prompt, /请在周五前批复/, 'and the original text');
    await panel.getByTestId('assist-use').click();
    assert.equal(await page.getByTestId('compose-body').inputValue(), '韩经理：\n\n同意预算，明细见附件。');

    const sheet = Buffer.from('项目,金额\n服务器,120000\n');
    await page.getByTestId('compose-attach-input').setInputFiles({ name: '预算明细.csv', mimeType: 'text/csv', buffer: sheet });
    await page.getByTestId('compose-attachment').filter({ hasText: '预算明细.csv' }).waitFor();
    await screenshot(page, 'compose-reply-assist-attachment');
    const before = smtp.received().length;
    await page.getByTestId('compose-send').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('composer').waitFor({ state: 'detached', timeout: 60000 });
    const got = smtp.received().slice(before);
    assert.equal(got.length, 1);
    assert.deepEqual(got[0].envelope.rcpt_tos, ['han@example.test']);
    assert.match(got[0].raw, /^In-Reply-To: <budget-1@example\.test>\r?$/m);
    assert.ok(base64Parts(got[0].raw).some((p) => p.bytes.equals(sheet)), 'the attachment as it was');
    assert.match(textOf(got[0].raw), /同意预算，明细见附件。/);
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await mail.stop();
    await imap.stop();
  }
});

// A recipient the server refused for now (greylisting): named after the
// send with the way to the sent message, which lists it and sends it the
// same mail again, to it alone.
test('a recipient refused for now is named after the send and gets the same mail again from the sent message', async () => {
  await withPage(async (page) => {
    const subject = `灰名单 ${Date.now()}`;
    await openComposer(page, { to: 'li@example.test, grey@example.test', subject, body: '会议纪要见下。' });
    const got = await sendAndWait(page, subject);
    assert.deepEqual(got.envelope.rcpt_tos, ['li@example.test']);
    const toast = page.getByTestId('toast').filter({ hasText: 'grey@example.test' });
    await toast.waitFor();
    assert.match(await toast.textContent(), /暂时拒收/);
    await toast.getByTestId('toast-action').click();
    const report = page.getByTestId('send-report');
    await report.waitFor();
    const row = report.getByTestId('send-report-refusal').filter({ hasText: 'grey@example.test' });
    assert.equal(await row.getAttribute('data-temporary'), 'true');
    assert.match(await row.textContent(), /450/);
    await screenshot(page, 'send-report-refused-for-now');

    await report.getByTestId('send-report-resend').click();
    await page.getByTestId('confirm-ok').click();
    // No refusal left: the report goes.
    await report.waitFor({ state: 'detached', timeout: 60000 });
    const same = smtp.received().filter((m) => m.raw === got.raw);
    assert.deepEqual(same.map((m) => m.envelope.rcpt_tos).sort(), [['grey@example.test'], ['li@example.test']]);
    await page.getByTestId('toast').filter({ hasText: '已再次发送' }).waitFor();
  });
});

// A Sent copy the server refused: said after the send, and saved again from
// the sent message once the server takes it.
test('a failed Sent copy is said after the send and saved again from the sent message', async (t) => {
  const why = missingPeers();
  if (why) return t.skip(why);
  // The IMAP server wants another password than the one the account has
  // (which the SMTP peer takes): the mail goes out, its copy is refused.
  const imap = await startDovecot({ user: ME, password: 'imap-only' });
  const mail = await startService({ bin, env: { SSL_CERT_FILE: imap.caFile, BREVANT_ARCHIVE_SENT_COPY_POLICY: 'append' } });
  const mailApi = apiOf(() => mail.url);
  const { page, context, problems } = await openPage(browser);
  try {
    await addAccount(mailApi, { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: smtp.port });
    await page.goto(`${mail.url}/app/#/inbox`);
    await page.getByTestId('message-list').waitFor();
    const subject = `副本 ${Date.now()}`;
    await openComposer(page, { subject, body: '已发送的副本。' });
    await sendAndWait(page, subject);
    const toast = page.getByTestId('toast').filter({ hasText: '没能保存到“已发送”文件夹' });
    await toast.waitFor();
    await toast.getByTestId('toast-action').click();
    const report = page.getByTestId('send-report');
    await report.getByTestId('send-report-copy').waitFor();
    await screenshot(page, 'send-report-copy-failed');

    const patched = await mailApi('PATCH', `/api/v2/accounts/${encodeURIComponent(ME)}`, { password: 'imap-only' });
    assert.ok(patched.status < 300, JSON.stringify(patched.body));
    await report.getByTestId('send-report-copy-retry').click();
    await page.getByTestId('toast').filter({ hasText: '已保存到“已发送”文件夹' }).waitFor({ timeout: 60000 });
    await report.waitFor({ state: 'detached' });
    const id = Number(new URL(page.url()).hash.match(/id=(\d+)/)[1]);
    const detail = (await mailApi('GET', `/api/v2/messages/${id}`)).body;
    assert.equal(detail.outbound.sent_copy_status, 'appended', JSON.stringify(detail.outbound));
    assert.equal(detail.outbound.status, 'complete');
    assert.deepEqual(cspProblems(problems), []);
  } finally {
    await context.close();
    await mail.stop();
    await imap.stop();
  }
});
