// A stand-in for the local service, for browser tests of the interface while
// the real routes are not all served yet. It serves the built bundle with the
// service's security headers and answers the routes the interface calls with
// their documented shapes, enforcing what the real service enforces for the
// page: the one-time bootstrap token, the session cookie, the CSRF header on
// writes, a declared Content-Length on bodies, and the confirmation phrases.
// Every request is recorded so tests can check what the page sent.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; " +
  "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/** The service's policy for a page document: its own inline scripts allowed by their SHA-256. */
export function documentCsp(html) {
  const hashes = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script/gi)]
    .filter(([, attrs]) => !/\ssrc=/i.test(attrs))
    .map(([, , body]) => ` 'sha256-${crypto.createHash('sha256').update(body).digest('base64')}'`);
  return CSP.replace("script-src 'self'", `script-src 'self'${hashes.join('')}`);
}

function b64(n) {
  return crypto.randomBytes(n).toString('base64url');
}

function iso(ms) {
  return new Date(ms).toISOString().replace('Z', '+00:00').replace('.000', '');
}

/** Messages of the stand-in archive: newest first, a few Chinese subjects, one HTML mail with remote images. */
export function makeMessages(count, account) {
  const base = Date.UTC(2026, 11, 1, 8, 0, 0);
  const subjects = ['季度报告', '会议安排', 'Weekly update', 'Invoice', '项目进度汇报', 'Lunch?'];
  const out = [];
  for (let i = 1; i <= count; i++) {
    const subject = i === 7 ? '关于年终总结的通知' : `${subjects[i % subjects.length]} #${i}`;
    out.push({
      id: i,
      message_id: `<m${i}@example.test>`,
      subject,
      from: [{ name: i % 2 ? '王小明' : 'Alice', address: i % 2 ? 'wang@example.test' : 'alice@example.test' }],
      to: [{ name: '', address: account }],
      cc: [],
      reply_to: [],
      sent_at: iso(base - i * 60000),
      preview: i === 7 ? '请各部门在周五前提交年终总结。' : `Body of message ${i}`,
      body_text: i === 7 ? '请各部门在周五前提交年终总结。\n谢谢。' : `Body of message ${i}\nSecond line.`,
      html: i === 7,
      account,
      state: { is_read: i > 20, is_starred: false, is_hidden: false },
    });
  }
  return out;
}

/**
 * `accounts` false starts with an empty registry (a first start);
 * `mailboxRoles`, when given, are the roles of the account's folders on its
 * server (else the folder list is not served, as before a first sync).
 */
export async function startStandIn({ staticDir, messages = 200, requiresToken = false, apiToken = 'x'.repeat(40), syncSteps = 3, accounts = true, mailboxRoles = null, goneIds = [] } = {}) {
  const account = 'me@example.test';
  const state = {
    bootstrap: b64(32),
    sessions: new Map(),
    accounts: [
      {
        email: account,
        attachment_limit_bytes: null,
        label: 'Me',
        imap_server: '127.0.0.1',
        imap_port: 1143,
        smtp_server: '127.0.0.1',
        smtp_port: 1025,
        smtp_security: 'plain',
        enabled: true,
        notify_enabled: true,
        retention_days: 0,
        password_set: true,
      },
    ],
    messages: makeMessages(messages, account),
    mailboxRoles,
    goneIds,
    // Removed accounts whose mail is kept.
    retained: [],
    drafts: new Map(),
    nextDraft: 1,
    outbox: [],
    requests: [],
    syncJob: null,
  };
  if (!accounts) state.accounts = [];

  function cursorOf(m) {
    return Buffer.from(JSON.stringify([m.sent_at, m.id])).toString('base64url');
  }

  function filtered(q) {
    let list = state.messages;
    const visibility = q.get('visibility') ?? 'visible';
    if (visibility === 'visible') list = list.filter((m) => !m.state.is_hidden);
    else if (visibility === 'hidden') list = list.filter((m) => m.state.is_hidden);
    const role = q.get('mailbox_role');
    if (role === 'junk') list = [];
    const direction = q.get('direction');
    if (!role && direction === 'sent') list = list.filter((m) => m.sent);
    const text = (q.get('q') ?? '').trim().toLowerCase();
    if (text) list = list.filter((m) => m.subject.toLowerCase().includes(text) || m.body_text.toLowerCase().includes(text));
    const acct = q.get('account');
    if (acct) list = list.filter((m) => m.account === acct);
    return list;
  }

  function summary(m) {
    const { body_text: _b, html: _h, account: _a, reply_to: _r, ...rest } = m;
    return { ...rest, raw_sha256: 'x', parse_status: 'ok', attachment_count: 0, classification: null, thread_count: 1 };
  }

  function send(res, status, body, headers = {}) {
    const text = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(text);
  }

  function fail(res, status, code, message, params = {}) {
    send(res, status, { detail: { code, message, params } }, { 'Cache-Control': 'no-store' });
  }

  function auth(req) {
    const cookie = /(?:^|;\s*)brevant_session=([^;]+)/.exec(req.headers.cookie ?? '');
    const s = cookie ? state.sessions.get(cookie[1]) : undefined;
    if (s) return { mode: 'session', csrf: s.csrf, id: cookie[1] };
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    if (requiresToken && bearer && bearer[1].trim() === apiToken) return { mode: 'token', csrf: null };
    if (!requiresToken) return { mode: 'loopback', csrf: null };
    return null;
  }

  function readBody(req) {
    return new Promise((resolve) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    });
  }

  function serveStatic(req, res, pathname) {
    let rel = pathname.replace(/^\/app\/?/, '');
    if (rel === '' || rel.endsWith('/')) rel += 'index.html';
    const file = path.join(staticDir, rel);
    if (!file.startsWith(staticDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      return fail(res, 404, 'http.404', 'Not Found');
    }
    const cache = rel.endsWith('.html') ? 'no-cache' : rel.startsWith('assets/') ? 'public, max-age=31536000, immutable' : undefined;
    const bytes = fs.readFileSync(file);
    const own = rel.endsWith('.html') ? { 'Content-Security-Policy': documentCsp(bytes.toString('utf8')), 'X-Frame-Options': 'DENY' } : {};
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', ...(cache ? { 'Cache-Control': cache } : {}), ...own });
    res.end(bytes);
  }

  async function route(req, res, url, body, who) {
    const p = url.pathname;
    const q = url.searchParams;
    const m = req.method;
    let match;
    if (p === '/api/v1/bootstrap' && m === 'GET') {
      return send(res, 200, { app: 'brevant', version: '0.4.0', instance_id: null, authenticated: !!who, requires_token: requiresToken, features: { mail_configured: true } });
    }
    if (p === '/api/v1/session') {
      if (m === 'POST') {
        const input = body ? JSON.parse(body) : {};
        let ok = false;
        if (input.bootstrap_token && input.bootstrap_token === state.bootstrap) {
          ok = true;
          state.bootstrap = b64(32);
        } else if (input.api_token && requiresToken && input.api_token === apiToken) ok = true;
        else if (!requiresToken) ok = true;
        if (!ok) return fail(res, 401, 'auth.loginInvalid', '登录凭证无效');
        const id = b64(32);
        const csrf = b64(24);
        state.sessions.set(id, { csrf });
        return send(res, 200, { authenticated: true, csrf_token: csrf }, { 'Set-Cookie': `brevant_session=${id}; Max-Age=43200; HttpOnly; SameSite=Strict; Path=/` });
      }
      if (!who) return fail(res, 401, 'auth.unauthorized', 'Unauthorized');
      if (m === 'GET') return send(res, 200, { authenticated: true, csrf_token: who.csrf });
      if (m === 'DELETE') {
        if (who.id) state.sessions.delete(who.id);
        return send(res, 200, { ok: true }, { 'Set-Cookie': 'brevant_session=; Max-Age=0; Path=/' });
      }
    }
    if (!p.startsWith('/api/v2/')) return fail(res, 404, 'http.404', 'Not Found');
    if (!who) return fail(res, 401, 'auth.unauthorized', 'Unauthorized');
    if (m !== 'GET' && who.mode === 'session' && req.headers['x-csrf-token'] !== who.csrf) {
      return fail(res, 403, 'auth.csrfInvalid', 'CSRF token invalid');
    }
    const json = body ? JSON.parse(body) : {};
    const confirm = req.headers['x-brevant-confirm'] ?? '';
    const r = p.slice('/api/v2'.length);

    if (r === '/messages' && m === 'GET') {
      const list = filtered(q);
      const limit = Number(q.get('limit') ?? 40);
      let start = 0;
      const cursor = q.get('cursor');
      if (cursor) {
        let last;
        try {
          last = JSON.parse(Buffer.from(cursor, 'base64url').toString());
        } catch {
          return fail(res, 400, 'pagination.cursorInvalid', '无效分页游标');
        }
        start = list.findIndex((x) => x.id === last[1]) + 1;
      }
      const page = list.slice(start, start + limit);
      const more = start + limit < list.length;
      if (q.get('grouping') === 'thread') {
        return send(res, 200, {
          items: page.map((x) => ({ thread_id: x.id, thread_key: `k${x.id}`, account: x.account, subject: x.subject, count: 1, view_count: 1, has_unread: !x.state.is_read, latest: summary(x), message_ids: [x.id] })),
          next_cursor: more ? cursorOf(page[page.length - 1]) : null,
          total: list.length,
        });
      }
      return send(res, 200, { items: page.map(summary), next_cursor: more ? cursorOf(page[page.length - 1]) : null, total: list.length });
    }
    if (r === '/messages/read-all' && m === 'POST') {
      const list = filtered(q);
      let updated = 0;
      for (const x of list) {
        if (!x.state.is_read) updated += 1;
        x.state.is_read = true;
      }
      return send(res, 200, { matched: list.length, updated });
    }
    if ((match = /^\/messages\/(\d+)\/locate$/.exec(r)) && m === 'GET') {
      const id = Number(match[1]);
      if (!state.messages.some((x) => x.id === id)) return fail(res, 404, 'message.notFound', '邮件档案不存在');
      const list = filtered(q);
      const limit = Number(q.get('limit') ?? 40);
      const pos = list.findIndex((x) => x.id === id);
      if (pos < 0) return send(res, 200, { found: false });
      const page = Math.floor(pos / limit) + 1;
      const cursors = [null];
      for (let k = 1; k < page; k++) cursors.push(cursorOf(list[k * limit - 1]));
      return send(res, 200, { found: true, page, index_in_page: pos % limit, cursors });
    }
    if ((match = /^\/messages\/(\d+)\/state$/.exec(r)) && m === 'PATCH') {
      const msg = state.messages.find((x) => x.id === Number(match[1]));
      if (!msg) return fail(res, 404, 'message.notFound', `邮件档案不存在: ${match[1]}`);
      for (const k of ['is_read', 'is_starred', 'is_hidden']) if (typeof json[k] === 'boolean') msg.state[k] = json[k];
      return send(res, 200, { artifact_id: msg.id, ...msg.state });
    }
    // Scoped to an account, a message of another answers as absent, as the service does.
    if ((match = /^\/messages\/(\d+)(\/thread|\/body\.html)?$/.exec(r)) && m === 'GET' && q.get('account')) {
      const msg = state.messages.find((x) => x.id === Number(match[1]));
      if (msg && msg.account !== q.get('account').trim().toLowerCase()) return fail(res, 404, 'message.notFound', '邮件档案不存在');
    }
    // A message taken out of the archive (a cold-archive delete) and not back.
    if ((match = /^\/messages\/(\d+)(\/thread|\/body\.html)?$/.exec(r)) && m === 'GET' && state.goneIds?.includes(Number(match[1]))) {
      return fail(res, 410, 'message.gone', '这封邮件已不在档案中');
    }
    if ((match = /^\/messages\/(\d+)\/thread$/.exec(r)) && m === 'GET') {
      const msg = state.messages.find((x) => x.id === Number(match[1]));
      if (!msg) return fail(res, 404, 'message.notFound', '邮件档案不存在');
      return send(res, 200, { thread_id: msg.id, thread_key: `k${msg.id}`, account: msg.account, normalized_subject: msg.subject, count: 1, messages: [summary(msg)], thread_summary: null, thread_summary_error: null });
    }
    if ((match = /^\/messages\/(\d+)\/body\.html$/.exec(r)) && m === 'GET') {
      const msg = state.messages.find((x) => x.id === Number(match[1]));
      if (!msg) return fail(res, 404, 'message.notFound', '邮件档案不存在');
      if (!msg.html) return fail(res, 404, 'message.noHtmlBody', '该邮件没有 HTML 正文');
      const allow = q.get('allow_remote_images') === 'true';
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': 'sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox',
        'Cache-Control': 'no-store',
        'X-Remote-Images-Blocked': allow ? '0' : '2',
        'X-Frame-Options': 'SAMEORIGIN',
      });
      return res.end(`<!doctype html><html><head><meta charset="utf-8"></head><body><p id="body-para">${msg.body_text.replace(/\n/g, '<br>')}</p><img alt="[图片已拦截]"><img alt="[图片已拦截]"></body></html>`);
    }
    if ((match = /^\/messages\/(\d+)$/.exec(r)) && m === 'GET') {
      const msg = state.messages.find((x) => x.id === Number(match[1]));
      if (!msg) return fail(res, 404, 'message.notFound', '邮件档案不存在');
      return send(res, 200, {
        ...summary(msg),
        references: [],
        subject: msg.subject,
        reply_to: [],
        body_text: msg.body_text,
        quote_html: null,
        html_part_id: msg.html ? 1000 + msg.id : null,
        account_candidates: [msg.account],
        active_mailbox_roles: ['inbox'],
        outbound: null,
        attachments: msg.html ? [{ id: 5000 + msg.id, part_path: '2', filename: '年终总结.pdf', content_type: 'application/pdf', size: 2048, sha256: 'x' }] : [],
        inline_images: [],
      });
    }
    if (r === '/accounts' && m === 'GET') return send(res, 200, { items: state.accounts });
    if (r === '/accounts/retained' && m === 'GET') return send(res, 200, { items: state.retained });
    if (r === '/accounts/mailboxes' && m === 'GET' && state.mailboxRoles) {
      const names = { inbox: 'INBOX', sent: 'Sent', archive: 'Archive', trash: 'Trash', junk: 'Junk', drafts: 'Drafts' };
      return send(res, 200, { items: state.mailboxRoles.map((role) => ({ account, name: names[role] ?? role, role })) });
    }
    if ((match = /^\/messages\/(\d+)\/remote-moves$/.exec(r)) && m === 'POST') {
      if (confirm !== `move_v2_message:${match[1]}:${json.target_role}`) return fail(res, 409, 'security.confirmRequired', '缺少危险操作确认');
      // As the service says it when the server announces no such folder.
      if (state.mailboxRoles && !state.mailboxRoles.includes(json.target_role)) return fail(res, 409, 'remoteMove.failed', `邮箱服务商未公布 ${json.target_role} 目录`);
      if (!state.mailboxRoles && json.target_role === 'junk') return fail(res, 409, 'remoteMove.failed', '邮箱服务商未公布 junk 目录');
      return send(res, 200, { id: 1, artifact_id: Number(match[1]), source_entry_id: 1, operation: 'move', destination_mailbox: json.target_role, status: 'succeeded', error: null, started_at: null, completed_at: null });
    }
    if (r === '/accounts/detect' && m === 'GET') {
      const email = q.get('email') ?? '';
      if (!/^[^@\s]+@[^@\s]+$/.test(email)) return fail(res, 422, 'account.emailInvalid', `邮箱地址格式不正确: '${email}'`);
      const domain = email.split('@')[1].toLowerCase();
      // A refusal whose code the interface has no text for.
      if (domain === 'slow.test') return fail(res, 503, 'detect.resolverTimeout', '域名解析超时，请稍后重试');
      const known = domain === 'qq.com';
      return send(res, 200, {
        domain,
        detected_provider: known ? 'qq' : null,
        is_known: known,
        mx_records: [],
        config: known ? { provider: 'QQ 邮箱', imap_server: 'imap.qq.com', imap_port: 993, smtp_server: 'smtp.qq.com', smtp_port: 465 } : null,
      });
    }
    if (r === '/accounts' && m === 'POST') {
      const email = String(json.email ?? '').trim().toLowerCase();
      if (state.accounts.some((a) => a.email === email)) return fail(res, 409, 'account.alreadyExists', '该邮箱账户已存在');
      if (!json.password) return fail(res, 422, 'account.passwordRequired', '请输入邮箱密码（或应用专用密码）');
      if (!json.imap_server) return fail(res, 422, 'account.imapDetectFailed', '未能自动识别该邮箱的收件服务器，请在高级设置中手动填写 IMAP 服务器');
      if (json.probe && json.password !== 'secret') return fail(res, 422, 'imap.probeFailed', 'IMAP 连接测试失败：请检查密码、服务器地址或端口（确认要跳过检测可重新提交）');
      const a = { ...state.accounts[0], email, label: json.label ?? '', imap_server: json.imap_server, imap_port: json.imap_port ?? 993, smtp_server: json.smtp_server ?? '', smtp_port: json.smtp_port ?? 587 };
      state.accounts.push(a);
      return send(res, 201, a);
    }
    if ((match = /^\/accounts\/([^/]+)$/.exec(r)) && m === 'DELETE') {
      const email = decodeURIComponent(match[1]);
      const a = state.accounts.find((x) => x.email === email.trim().toLowerCase());
      if (!a) return fail(res, 404, 'account.notFound', '账户不存在');
      const purge = q.get('purge') === 'true';
      if (purge && confirm !== `purge_account:${email}`) return fail(res, 409, 'security.confirmRequired', '缺少危险操作确认');
      state.accounts = state.accounts.filter((x) => x !== a);
      return send(res, 200, { deleted: true, email: a.email, data_retained: !purge, purge: purge ? { deleted_artifacts: 0, deleted_blobs: 0, freed_bytes: 0 } : null });
    }
    if (r === '/sync' && m === 'POST') {
      if (state.syncJob && state.syncJob.status === 'running') return fail(res, 409, 'sync.startFailed', '已有同步任务进行中');
      state.syncJob = { job_id: crypto.randomBytes(8).toString('hex'), status: 'running', current_account: account, current_mailbox: 'INBOX', completed_mailboxes: 0, total_mailboxes: syncSteps, fetched_total: 0, skipped_blocked: 0, skipped_oversized: 0, skipped_expired: 0, error: null, result: null };
      return send(res, 202, { job_id: state.syncJob.job_id, status: 'running' });
    }
    if ((match = /^\/sync\/jobs\/([0-9a-f]+)$/.exec(r)) && m === 'GET') {
      const job = state.syncJob;
      if (!job || job.job_id !== match[1]) return fail(res, 404, 'sync.jobNotFound', '同步任务不存在');
      // Each poll advances the stand-in's job one mailbox.
      if (job.status === 'running') {
        job.completed_mailboxes += 1;
        job.fetched_total += 5;
        if (job.completed_mailboxes >= job.total_mailboxes) job.status = 'succeeded';
      }
      return send(res, 200, job);
    }
    if (r === '/signatures' && m === 'GET') {
      return send(res, 200, { items: [{ id: 'work', name: 'Work', html: '<p>-- Me</p>', display_html: '<p>-- Me</p>', plain_text: '-- Me', is_default: true, account: null, images: [] }], default_id: 'work', account_defaults: {} });
    }
    if (r === '/drafts' && m === 'GET') {
      const status = q.get('status');
      return send(res, 200, { items: [...state.drafts.values()].filter((d) => !status || d.status === status).map(({ body_text: _b, ...d }) => d) });
    }
    if (r === '/drafts' && m === 'POST') {
      const id = state.nextDraft++;
      const d = { id, account: json.account ?? account, to: json.to ?? [], cc: json.cc ?? [], bcc: json.bcc ?? [], subject: json.subject ?? '', status: 'editing', signature_id: json.signature_id || null, in_reply_to: json.in_reply_to || null, references: json.references ?? [], scheduled_at: null, updated_at: iso(Date.now()), body_text: json.body_text ?? '', body_html: null, quote_text: json.quote_text || null, quote_html: null, attachments: [] };
      state.drafts.set(id, d);
      return send(res, 201, { id, status: 'editing' });
    }
    if ((match = /^\/drafts\/(\d+)$/.exec(r))) {
      const d = state.drafts.get(Number(match[1]));
      if (m === 'GET') return d ? send(res, 200, d) : fail(res, 404, 'draft.notFound', '草稿不存在');
      if (!d) return fail(res, 409, m === 'PATCH' ? 'draft.updateFailed' : 'draft.deleteFailed', `草稿不存在: ${match[1]}`);
      if (d.status !== 'editing') return fail(res, 409, 'draft.updateFailed', '冻结后的草稿不能编辑');
      if (m === 'PATCH') {
        for (const k of ['to', 'cc', 'bcc', 'subject', 'body_text', 'references']) if (json[k] !== undefined && json[k] !== null) d[k] = json[k];
        for (const k of ['quote_text', 'signature_id', 'in_reply_to']) if (json[k] !== undefined && json[k] !== null) d[k] = json[k] || null;
        d.updated_at = iso(Date.now());
        const { body_text: _b, body_html: _h, quote_text: _q, quote_html: _qh, attachments: _a, ...value } = d;
        return send(res, 200, value);
      }
      if (m === 'DELETE') {
        state.drafts.delete(d.id);
        return send(res, 200, { deleted: true });
      }
    }
    if ((match = /^\/drafts\/(\d+)\/send$/.exec(r)) && m === 'POST') {
      if (confirm !== `send_v2_draft:${match[1]}`) return fail(res, 409, 'security.confirmRequired', '缺少危险操作确认');
      const d = state.drafts.get(Number(match[1]));
      if (!d) return fail(res, 409, 'draft.sendFailed', `草稿不存在: ${match[1]}`);
      if (d.to.length + d.cc.length + d.bcc.length === 0) return fail(res, 409, 'draft.sendFailed', '至少需要一个收件人');
      if (d.status !== 'sent') state.outbox.push({ ...d });
      d.status = 'sent';
      return send(res, 200, { attempt_id: d.id, status: 'complete', artifact_id: null, message_id: `<d${d.id}@example.test>`, smtp_response: '250 OK', error: null, error_code: null, sent_copy_status: 'local_only', refused_recipients: [] });
    }
    return fail(res, 404, 'http.404', 'Not Found');
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = await readBody(req);
    state.requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
    // The service's middleware: bodies need a declared length, answers get its headers.
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    const origWriteHead = res.writeHead.bind(res);
    res.writeHead = (status, headers = {}) => {
      if (!headers['Content-Security-Policy']) {
        headers['Content-Security-Policy'] = CSP;
        headers['X-Frame-Options'] = 'DENY';
      }
      return origWriteHead(status, headers);
    };
    if (['POST', 'PUT', 'PATCH'].includes(req.method) && req.headers['content-length'] === undefined) {
      return fail(res, 411, 'request.contentLengthRequired', '请求必须携带 Content-Length（不支持 chunked 请求体）');
    }
    if (url.pathname === '/' ) {
      res.writeHead(307, { Location: '/app/' });
      return res.end();
    }
    if (url.pathname === '/app' || url.pathname.startsWith('/app/')) return serveStatic(req, res, url.pathname);
    try {
      await route(req, res, url, body, auth(req));
    } catch (err) {
      fail(res, 500, 'internal', String(err));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    bootstrapToken: () => state.bootstrap,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
