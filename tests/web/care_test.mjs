// Browser tests of the archive's care against the real service built from
// this tree, with mail seeded through Dovecot: the status page with monthly
// storage and the share card, backups (create, verify, restore after the
// confirmation, delete), the integrity check (of the message files and of the
// database file) and the index rebuild, the cold
// archive (estimate, export, delete, import back) with its progress found
// again after a reload, the blacklist, the update check and download against
// a stand-in update source (and its error while that source is down), and
// feedback without a configured service.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { axeViolations, launch, onPage, screenshot } from './support/browser.mjs';
import { startService } from './support/service.mjs';
import { freePort, mimeMail, startDovecot } from './support/peers.mjs';
import { addAccount, apiOf, eventually, serviceOrSkip, syncToEnd } from './support/flow.mjs';

const bin = serviceOrSkip({ peers: true });

const ME = 'me@example.test';
const PACK_PASSWORD = 'correct horse battery';
let browser;
let imap;
let svc;
let updates;

const api = apiOf(() => svc.url);

const message = (i, from, date) => mimeMail({ from, to: ME, subject: `旧邮件 ${i}`, id: `care-${i}`, date, body: `第 ${i} 封旧邮件的正文。` });

// The maker's update source, on loopback: a manifest signed with a key made
// here, and a package sent slowly enough that its download can be watched.
// While `down` it answers every request with 503.
async function startUpdateSource() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pkg = crypto.randomBytes(64 * 1024);
  const state = { down: true };
  const sortKeys = (v) =>
    Array.isArray(v) ? v.map(sortKeys) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])])) : v;
  const manifest = {
    product: 'brevant',
    version: '9.9.9',
    released_at: '2026-12-01T00:00:00Z',
    notes: 'Faster search',
    platforms: { 'linux-x86_64': { url: '/downloads/brevant-9.9.9.bin', size: pkg.length, sha256: crypto.createHash('sha256').update(pkg).digest('hex') } },
  };
  // ASCII only, so sorted compact JSON is the signed form.
  const signature = crypto.sign(null, Buffer.from(JSON.stringify(sortKeys(manifest))), privateKey).toString('base64');
  const body = JSON.stringify({ ...manifest, signature });
  const server = http.createServer(async (req, res) => {
    if (state.down) {
      res.writeHead(503).end('down for maintenance');
    } else if (req.url === '/updates/manifest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
    } else if (req.url === '/downloads/brevant-9.9.9.bin') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkg.length });
      for (let i = 0; i < 16; i++) {
        res.write(pkg.subarray(i * 4096, (i + 1) * 4096));
        await new Promise((r) => setTimeout(r, 400));
      }
      res.end();
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    publicKeyPem: publicKey.export({ type: 'spki', format: 'pem' }),
    pkg,
    state,
    stop: () => new Promise((r) => server.close(r)),
  };
}

before(async () => {
  browser = await launch();
  imap = await startDovecot({ user: ME, password: 'secret' });
  imap.save(message(1, 'Wang <wang@example.test>', 'Mon, 13 Jan 2020 08:00:00 +0000'));
  imap.save(message(2, 'Li <li@example.test>', 'Tue, 18 Feb 2020 09:30:00 +0000'));
  imap.save(message(3, 'Wang <wang@example.test>', 'Wed, 15 Jul 2020 10:00:00 +0000'));
  updates = await startUpdateSource();
  svc = await startService({
    bin,
    env: {
      SSL_CERT_FILE: imap.caFile,
      BREVANT_UPDATE_MANIFEST_URL: `${updates.url}/updates/manifest.json`,
      BREVANT_UPDATE_PUBLIC_KEY_PEM: updates.publicKeyPem,
      BREVANT_FEEDBACK_URL: '',
    },
  });
  await addAccount(api, { email: ME, imap_server: imap.host, imap_port: imap.port, smtp_port: await freePort() });
  await syncToEnd(api);
  assert.equal((await api('GET', '/api/v2/status')).body.messages, 3);
});

after(async () => {
  await updates?.stop();
  await svc?.stop();
  await imap?.stop();
  await browser?.close();
});

const withPage = (hash, fn) => onPage(browser, { url: `${svc.url}/app/#/${hash}` }, fn);

const archiveRoot = () => path.join(svc.home, 'archive');

function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

test('the status page shows the figures, monthly storage and the share card', async () => {
  await withPage('health', async (page) => {
    await page.getByTestId('status-messages').filter({ hasText: /^3$/ }).waitFor();
    // Three months of 2020 hold mail.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="monthly-bar"]').length === 3);
    const labels = await page.getByTestId('monthly-bar').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.match(labels[0], /2020-01/);
    assert.match(labels[2], /2020-07/);
    const card = page.getByTestId('share-card');
    await card.waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="share-card"]');
      return img && img.complete && img.naturalWidth === 1000;
    });
    assert.match(await card.getAttribute('alt'), /3/);
    await screenshot(page, 'care-status');
  });
});

test('a backup is made, verified, restored only after the confirmation, and deleted; a damaged one fails its check', async () => {
  await withPage('health', async (page) => {
    const confirms = [];
    page.on('request', (r) => {
      const h = r.headers()['x-brevant-confirm'];
      if (h) confirms.push(`${r.method()} ${new URL(r.url()).pathname} ${h}`);
    });
    await page.getByTestId('backup-create').click();
    const item = page.getByTestId('backup-item');
    await item.first().waitFor({ timeout: 60000 });
    const id = await item.first().getAttribute('data-id');
    await page.getByTestId('backup-verify').first().click();
    await page.getByTestId('backup-verified').filter({ hasText: '校验通过' }).waitFor();
    // The storage page with its backup table, every axe rule, in both languages.
    assert.deepEqual(await axeViolations(page), [], 'zh');
    await page.getByTestId('lang').click();
    await page.locator('.care-backups th', { hasText: 'Created' }).waitFor();
    assert.deepEqual(await axeViolations(page), [], 'en');
    await page.getByTestId('lang').click();
    await page.locator('.care-backups th', { hasText: '时间' }).waitFor();

    // A change after the backup, which the restore takes back.
    assert.equal((await api('POST', '/api/v2/blacklist', { address: 'late@example.test' })).status, 201);

    // Cancelled: nothing is sent.
    await page.getByTestId('backup-restore').first().click();
    await page.getByTestId('confirm-dialog').waitFor();
    assert.match(await page.getByTestId('confirm-dialog').textContent(), new RegExp(id));
    await screenshot(page, 'care-restore-confirm');
    await page.getByTestId('confirm-cancel').click();
    assert.deepEqual(confirms, []);
    assert.equal((await api('GET', '/api/v2/blacklist')).body.items.length, 1);

    // Restored, and the page left before the answer: the page that comes back
    // holds off a second restore and says why.
    await holdAnswer(page, '**/api/v2/backups/*/restore', 2000);
    await page.getByTestId('backup-restore').first().click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('backup-waiting').waitFor();
    assert.deepEqual(confirms, [`POST /api/v2/backups/${id}/restore restore_v2_backup:${id}`]);
    // While the restore replaces the archive, the service refuses to read it
    // (its writer is locked): the page that comes back then reads it again
    // once the restore's marker is dismissed, whenever its first read landed.
    await page.route('**/api/v2/status', (route) =>
      route.fulfill({
        status: 409,
        contentType: 'application/json',
        body: JSON.stringify({ detail: { code: 'archive.writerLocked', message: 'restoring', params: {} } }),
      }),
    );
    await page.reload();
    await page.getByTestId('backup-restoring').waitFor();
    await page.getByTestId('backup-item').first().waitFor();
    assert.equal(await page.getByTestId('backup-restore').first().isDisabled(), true, 'no second restore meanwhile');
    await eventually('the restore done', async () => (await api('GET', '/api/v2/blacklist')).body.items?.length === 0, 60000);
    await page.unroute('**/api/v2/backups/*/restore');
    await page.unroute('**/api/v2/status');
    await page.getByTestId('restore-dismiss').click();
    await page.locator('[data-testid="backup-restore"]:enabled').first().waitFor();
    assert.deepEqual((await api('GET', '/api/v2/blacklist')).body.items, [], 'the restore brought back the state of the backup');
    await page.getByTestId('status-messages').filter({ hasText: /^3$/ }).waitFor();

    // A second backup loses one of its message files: its check fails with the service's reason.
    await page.getByTestId('backup-create').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="backup-item"]').length === 2);
    const second = await item.first().getAttribute('data-id');
    assert.notEqual(second, id);
    const backupRoot = (await api('GET', '/api/v2/status')).body.storage.backup_root;
    const copy = filesUnder(path.join(backupRoot, second, 'blobs'))[0];
    fs.unlinkSync(copy);
    await page.locator(`[data-testid="backup-item"][data-id="${second}"] [data-testid="backup-verify"]`).click();
    await page.getByTestId('backup-error').waitFor();
    const failure = await page.getByTestId('backup-error').textContent();
    assert.ok(failure.length > 0);
    await screenshot(page, 'care-backup-verify-failed');

    // Both deleted at once, after the confirmation, with the phrase of the sorted ids.
    await page.getByTestId('backup-check').nth(0).check();
    await page.getByTestId('backup-check').nth(1).check();
    await page.getByTestId('backup-delete-checked').click();
    await page.getByTestId('confirm-ok').click();
    await item.first().waitFor({ state: 'detached' });
    const sorted = [id, second].sort().join(',');
    assert.equal(confirms.at(-1), `POST /api/v2/backups/delete-batch delete_v2_backups:${sorted}`);
    assert.deepEqual((await api('GET', '/api/v2/backups')).body.items, []);

    // One backup deleted on its own.
    await page.getByTestId('backup-create').click();
    await item.first().waitFor({ timeout: 60000 });
    const third = await item.first().getAttribute('data-id');
    await page.getByTestId('backup-delete').click();
    await page.getByTestId('confirm-ok').click();
    await item.first().waitFor({ state: 'detached' });
    assert.equal(confirms.at(-1), `DELETE /api/v2/backups/${third} delete_v2_backup:${third}`);
  });
});

test('the integrity check finds a damaged message file; the index rebuild answers', async () => {
  await withPage('health', async (page) => {
    await page.getByTestId('integrity-check').click();
    const report = page.getByTestId('integrity-report');
    await report.waitFor();
    assert.equal(await report.getAttribute('data-ok'), 'true');
    assert.match(await report.textContent(), /3/);

    // A new file in place of one stored message (a backup may still link the old one).
    const blob = filesUnder(path.join(archiveRoot(), 'store', 'blobs'))[0];
    const original = fs.readFileSync(blob);
    fs.unlinkSync(blob);
    fs.writeFileSync(blob, Buffer.concat([original, Buffer.from('x')]));
    try {
      await page.getByTestId('integrity-force').click();
      await page.locator('[data-testid="integrity-report"][data-ok="false"]').waitFor();
      assert.match(await report.textContent(), /损坏 1/);
      await screenshot(page, 'care-integrity-bad');
    } finally {
      fs.writeFileSync(blob, original);
    }
    await page.getByTestId('integrity-force').click();
    await page.locator('[data-testid="integrity-report"][data-ok="true"]').waitFor();

    await page.getByTestId('index-rebuild').click();
    await page.locator('.toast').filter({ hasText: '搜索索引已重建' }).waitFor({ timeout: 60000 });
  });
});

test('the integrity check says the database file itself is damaged and what to do; the status, a broken search index', async () => {
  await withPage('health', async (page) => {
    await page.getByTestId('status-messages').waitFor();
    assert.equal(await page.getByTestId('status-search-index').count(), 0);
    // The service's answer while its full-text table cannot serve.
    const problem = '搜索索引表已损坏：搜索暂用逐字匹配，新邮件暂不进入索引。请在维护中重建搜索索引。';
    await page.route('**/api/v2/status', async (route) => {
      const answer = await route.fetch();
      const body = { ...(await answer.json()), search_index: { ready: false, problem } };
      await route.fulfill({ response: answer, body: JSON.stringify(body) });
    });
    await page.reload();
    await page.getByTestId('status-search-index').waitFor();
    assert.equal(await page.getByTestId('status-search-index').textContent(), problem);
    // The English page says it in English.
    await page.getByTestId('lang').click();
    await page.getByTestId('status-search-index').filter({ hasText: /^The search index table is damaged/ }).waitFor();
    await page.getByTestId('lang').click();
    await page.unroute('**/api/v2/status');

    await page.getByTestId('integrity-check').click();
    const report = page.getByTestId('integrity-report');
    await report.waitFor();
    assert.match(await report.textContent(), /数据库文件完好（(快速|完整)检查）/);

    // The service's answer for a file with a damaged index (the full check finds it).
    const advice = '数据库文件已损坏：请从一份已校验的备份恢复（当前的数据库文件会另存一份）。恢复之前，新建备份会被拒绝。';
    await page.route('**/api/v2/integrity**', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          ok: false, checked: 3, missing: [], corrupt: [], unreferenced: [], removed_unreferenced: 0,
          database: { ok: false, check: 'full', problems: ['row 976 missing from index ix_message_artifacts_sent_blob'], advice },
        }),
      }),
    );
    await page.getByTestId('integrity-force').click();
    await page.locator('[data-testid="integrity-report"][data-ok="false"]').waitFor();
    assert.match(await report.textContent(), /数据库文件已损坏（完整检查）/);
    const database = page.getByTestId('integrity-database');
    assert.match(await database.textContent(), /请从一份已校验的备份恢复/);
    await database.locator('summary').click();
    assert.match(await database.textContent(), /row 976 missing from index/);
    await page.getByTestId('lang').click();
    await database.filter({ hasText: /^The database file is damaged: restore a verified backup/ }).waitFor();
    await page.getByTestId('lang').click();
    await screenshot(page, 'care-integrity-database');
    await page.unroute('**/api/v2/integrity**');
  });
});

// Holds the service's answer to one request for `ms` after it arrived, so
// that the page's waiting state can be seen (and left by a reload). The
// request itself may take long: a pack's key derivation alone takes tens of
// seconds on a loaded machine, past the page's default time-out.
async function holdAnswer(page, pattern, ms) {
  await page.route(pattern, async (route) => {
    const answer = await route.fetch({ timeout: 180000 });
    await new Promise((r) => setTimeout(r, ms));
    await route.fulfill({ response: answer }).catch(() => undefined);
  });
}

test('cold archive: estimate, export found again after a reload, delete after the password and the confirmation, import back', async () => {
  await withPage('health', async (page) => {
    // A contact that is no full address: the query's own refusal.
    await page.getByTestId('cold-contact').fill('wang');
    await page.getByTestId('cold-estimate').click();
    await page.getByTestId('cold-error').filter({ hasText: '联系人条件必须是完整邮箱地址' }).waitFor();
    await page.getByTestId('cold-contact').fill('');
    await page.getByTestId('cold-before').fill('2021-01-01');
    await page.getByTestId('cold-estimate').click();
    await page.getByTestId('cold-estimate-result').filter({ hasText: '3 封' }).waitFor();

    await page.getByTestId('cold-password').fill(PACK_PASSWORD);
    await page.getByTestId('cold-password-again').fill('something else');
    assert.equal(await page.getByTestId('cold-export').isDisabled(), true, 'different passwords export nothing');
    await page.getByTestId('cold-password-again').fill(PACK_PASSWORD);

    // The export is shown while it runs; the page is left before its answer.
    await holdAnswer(page, '**/api/v2/cold-archive/export', 4000);
    await page.getByTestId('cold-export').click();
    await page.locator('[data-testid="job-export"][data-status="running"]').waitFor();
    await screenshot(page, 'care-export-running');
    await page.waitForTimeout(500);
    await page.reload();
    await page.locator('[data-testid="job-export"][data-status="found"]').waitFor({ timeout: 180000 });
    await page.unroute('**/api/v2/cold-archive/export');
    const pack = page.getByTestId('pack-item');
    await pack.first().waitFor();
    const name = await pack.first().getAttribute('data-name');
    assert.match(await page.getByTestId('job-export').textContent(), new RegExp(name));
    await page.getByTestId('status-packs').filter({ hasText: /^1$/ }).waitFor();
    assert.equal((await api('GET', '/api/v2/status')).body.messages, 3, 'exporting keeps local mail');

    // A wrong password deletes nothing, and is said once.
    await page.getByTestId('pack-open').click();
    // The actions wait for a password of the pack's length, and say so.
    await page.getByTestId('pack-password-hint').filter({ hasText: '密码至少 8 个字符' }).waitFor();
    await page.getByTestId('pack-password').fill('not the password');
    await page.getByTestId('pack-password-hint').waitFor({ state: 'detached' });
    await page.getByTestId('pack-delete').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('pack-error').waitFor({ timeout: 60000 });  // scrypt, on a busy machine
    assert.equal(await page.getByTestId('pack-error').textContent(), '密码错误，或归档包已损坏');
    await screenshot(page, 'care-cold-wrong-password');
    assert.equal((await api('GET', '/api/v2/status')).body.messages, 3);

    // A backup made meanwhile still holds the pack's files: the deletion frees
    // nothing on disk, and says why.
    const backup = await api('POST', '/api/v2/backups', undefined, { 'Content-Length': '0' });
    assert.equal(backup.status, 201, JSON.stringify(backup.body));
    await page.getByTestId('pack-password').fill(PACK_PASSWORD);
    await page.getByTestId('pack-delete').click();
    assert.match(await page.getByTestId('confirm-dialog').textContent(), new RegExp(name));
    await page.getByTestId('confirm-ok').click();
    const outcome = page.getByTestId('pack-outcome').filter({ hasText: '已删除 3 封' });
    await outcome.waitFor({ timeout: 60000 });
    assert.match(await outcome.textContent(), /释放 0 B。这些邮件的文件仍被备份/);
    const gone = await api('DELETE', `/api/v2/backups/${backup.body.id}`, undefined, { 'X-Brevant-Confirm': `delete_v2_backup:${backup.body.id}` });
    assert.equal(gone.status, 200, JSON.stringify(gone.body));
    await page.getByTestId('status-messages').filter({ hasText: /^0$/ }).waitFor();

    // Imported back by name, its progress shown while the answer is held.
    await holdAnswer(page, '**/api/v2/cold-archive/import', 1500);
    await page.getByTestId('pack-open').click();
    await page.getByTestId('pack-password').fill(PACK_PASSWORD);
    await page.getByTestId('pack-import').click();
    await page.locator('[data-testid="job-import"][data-status="running"]').waitFor();
    await page.getByTestId('pack-outcome').filter({ hasText: '已导入 3 封' }).waitFor({ timeout: 60000 });
    await page.getByTestId('status-messages').filter({ hasText: /^3$/ }).waitFor();
    await page.unroute('**/api/v2/cold-archive/import');

    // A file that is no pack is refused and imports nothing.
    const junk = path.join(svc.home, 'not-a-pack.tspack');
    fs.writeFileSync(junk, crypto.randomBytes(4096));
    await page.getByTestId('import-file').setInputFiles(junk);
    await page.getByTestId('import-password').fill(PACK_PASSWORD);
    await page.getByTestId('import-submit').click();
    await page.getByTestId('import-error').waitFor({ timeout: 60000 });
    assert.equal((await api('GET', '/api/v2/status')).body.messages, 3);

    // The same pack uploaded as a file: everything is already there.
    const file = path.join((await api('GET', '/api/v2/cold-archive/packs')).body.cold_root, name);
    await page.getByTestId('import-file').setInputFiles(file);
    await page.getByTestId('import-password').fill(PACK_PASSWORD);
    await page.getByTestId('import-submit').click();
    await page.getByTestId('import-outcome').filter({ hasText: '3 封已在档案中' }).waitFor({ timeout: 60000 });
    await screenshot(page, 'care-cold-imported');
  });
});

test('a sync left by a reload is found again, and its end shown', async () => {
  // A message that arrived since the first sync.
  imap.save(message(4, 'Zhao <zhao@example.test>', 'Thu, 10 Dec 2026 10:00:00 +0000'));
  await withPage('health', async (page) => {
    // Polls are held, so the page cannot see the end before it is left.
    await holdAnswer(page, '**/api/v2/sync/jobs/*', 5000);
    await page.getByTestId('sync-now').click();
    await page.locator('[data-testid="sync-status"][data-status="running"]').waitFor();
    await page.waitForTimeout(300);
    await page.reload();
    await page.unroute('**/api/v2/sync/jobs/*');
    await page.locator('[data-testid="sync-status"]:not([data-status="running"])').waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId('sync-status').getAttribute('data-status'), 'succeeded');
    assert.match(await page.getByTestId('job-sync').textContent(), /已取回 1 封/);
    await page.getByTestId('status-messages').filter({ hasText: /^4$/ }).waitFor();
    // Seen to its end, the next reload no longer shows it.
    await page.reload();
    await page.getByTestId('care-jobs').waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await page.getByTestId('sync-status').count(), 0);
  });
});

test('a storage location is shown in the file manager of the service machine', async () => {
  await withPage('health', async (page) => {
    const opened = path.join(svc.home, 'opened-url');
    fs.rmSync(opened, { force: true });
    await page.getByTestId('reveal-root').click();
    const shown = await eventually('the file manager opened', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'), 20000);
    assert.equal(shown, archiveRoot());
  });
});

test('a re-derivation job is found again after a reload from its job route', async () => {
  await withPage('health', async (page) => {
    // Enrichment without a model server: the job ends and says so.
    await page.getByTestId('enrich-start').click();
    const enrich = page.locator('[data-testid="job-enrich"]:not([data-status="running"])');
    await enrich.waitFor({ timeout: 120000 });
    assert.equal(await enrich.getAttribute('data-status'), 'failed');
    assert.match(await enrich.textContent(), /RuntimeError: /, "the job's own error is shown");
    await screenshot(page, 'care-enrich-ended');

    await page.getByTestId('reparse-start').click();
    const job = page.getByTestId('job-reparse');
    await job.waitFor();
    const id = await job.getAttribute('data-job-id');
    assert.match(id, /^[0-9a-f]{16}$/);
    await page.reload();
    await page.locator(`[data-testid="job-reparse"][data-job-id="${id}"]`).waitFor();
    await page.locator('[data-testid="job-reparse"]:not([data-status="running"])').waitFor({ timeout: 60000 });
    assert.equal(await job.getAttribute('data-status'), 'succeeded');
    assert.match(await job.textContent(), /离开页面前开始/);
    await screenshot(page, 'care-reparse-found-again');
    // Dismissed, a reload no longer shows it.
    await page.getByTestId('job-reparse-dismiss').click();
    await page.reload();
    await page.getByTestId('care-jobs').waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await job.count(), 0);
  });
});

test('the blacklist adds, refuses a repeat and a non-address, and removes after asking', async () => {
  await withPage('settings', async (page) => {
    const section = page.getByTestId('blacklist');
    await section.waitFor();
    await page.getByTestId('blacklist-address').fill('  Spam@Example.TEST ');
    await page.getByTestId('blacklist-name').fill('推销');
    await page.getByTestId('blacklist-add').click();
    await page.locator('[data-testid="blacklist-item"][data-address="spam@example.test"]').waitFor();

    await page.getByTestId('blacklist-address').fill('SPAM@example.test');
    await page.getByTestId('blacklist-add').click();
    await page.getByTestId('blacklist-error').filter({ hasText: '该地址已在黑名单: spam@example.test' }).waitFor();
    await page.getByTestId('blacklist-address').fill('a b@c');
    await page.getByTestId('blacklist-add').click();
    await page.getByTestId('blacklist-error').filter({ hasText: '不是有效的邮件地址' }).waitFor();
    await screenshot(page, 'care-blacklist');

    await page.getByTestId('blacklist-remove').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('blacklist-item').waitFor({ state: 'detached' });
    assert.deepEqual((await api('GET', '/api/v2/blacklist')).body.items, []);
  });
});

test('an update is checked and downloaded with its progress, found again after a reload', async () => {
  updates.state.down = false;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-care-dl-'));
  try {
    await withPage('settings', async (page) => {
      await page.getByTestId('update-check').click();
      await page.getByTestId('update-result').filter({ hasText: '9.9.9' }).waitFor({ timeout: 60000 });
      assert.match(await page.getByTestId('update-result').textContent(), /Faster search/);
      await page.getByTestId('update-directory').fill(dir);
      await page.getByTestId('update-download').click();
      await page.locator('[data-testid="update-job"][data-state="running"]').waitFor();
      await page.waitForFunction(() => {
        const p = document.querySelector('[data-testid="update-job"] progress');
        return p && Number(p.value) > 0;
      });
      await screenshot(page, 'care-update-download');
      await page.reload();
      await page.locator('[data-testid="update-job"][data-state="running"]').waitFor();
      await page.locator('[data-testid="update-job"][data-state="done"]').waitFor({ timeout: 60000 });
      assert.match(await page.getByTestId('update-job').textContent(), new RegExp(dir));
    });
    const saved = fs.readdirSync(dir);
    assert.equal(saved.length, 1);
    assert.deepEqual(fs.readFileSync(path.join(dir, saved[0])), updates.pkg);
  } finally {
    updates.state.down = true;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('settings: the automatic backup switch saves; the update check shows the service error; feedback says it is not configured', async () => {
  await withPage('settings', async (page) => {
    const auto = page.getByTestId('setting-auto-backup');
    await auto.waitFor();
    const was = await auto.isChecked();
    await auto.setChecked(!was);
    await eventually('the setting saved', async () => (await api('GET', '/api/v2/settings/backup')).body.auto_backup_enabled === !was, 10000);
    await page.getByTestId('setting-footer').waitFor();

    await page.getByTestId('update-check').click();
    const err = page.getByTestId('update-error');
    await err.waitFor({ timeout: 60000 });
    const text = await err.textContent();
    assert.match(text, /更新检查失败/);
    assert.ok(text.length > '更新检查失败'.length, 'the reason is shown');
    assert.equal(await page.getByTestId('update-download').count(), 0, 'no download offered without a successful check');

    // This service has no feedback service: said plainly, with no form that could only fail.
    await page.getByTestId('feedback-off').filter({ hasText: '没有配置反馈服务' }).waitFor();
    assert.equal(await page.getByTestId('feedback-message').count(), 0);
    await page.getByTestId('settings-feedback').scrollIntoViewIfNeeded();
    await screenshot(page, 'care-settings-errors');
  });
});
