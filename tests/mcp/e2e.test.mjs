// `brevant mcp` driven by the official MCP client, as an agent starts it:
// StdioClientTransport runs the program, which reaches a real
// `brevant api serve` on a temporary archive. The service is reached through
// a small recording proxy, so a test can tell that a refused call sent
// nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BINARY = process.env.BREVANT_BINARY;
const ARCHIVE_HELPER = process.env.MCP_E2E_ARCHIVE;
const SMTP_SCRIPT = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'support', 'smtp_server.py');
assert.ok(BINARY && ARCHIVE_HELPER, 'BREVANT_BINARY and MCP_E2E_ARCHIVE must name the built programs');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-mcp-e2e-'));
const baseEnv = {
  PATH: process.env.PATH,
  HOME: dir,
  BREVANT_ENV_FILE: path.join(dir, 'env'),
  BREVANT_ARCHIVE_DATA_ROOT: path.join(dir, 'archive'),
  BREVANT_ARCHIVE_BACKUP_ROOT: path.join(dir, 'backups'),
  BREVANT_WEB_STATIC_DIR: path.join(dir, 'no-web'),
  ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
  BREVANT_E2E_SMTP_PASSWORD: 'secret',
};
const spool = path.join(dir, 'spool');
let smtp;
let service;
let proxy;
let proxyBase;
const seen = [];  // requests that passed the proxy: "METHOD /path"
const proxyErrors = [];  // requests the service did not take, for the failure's story

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Ready once the bootstrap route answers and our own child has said it bound
// the port: a port found free may be taken by another service before the
// child binds it (a busy machine opens ports all the time), and that one
// answers too, until its own test ends.
async function waitForService(port, said) {
  for (let i = 0; i < 600; i++) {
    if (service.exitCode !== null) return false;
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/api/v1/bootstrap`);
      if (answer.ok && said().includes(`listening on http://127.0.0.1:${port}`)) return true;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`service did not start:\n${said()}`);
}

async function startSmtp() {
  const port = await freePort();
  fs.mkdirSync(spool, { recursive: true });
  const config = path.join(dir, 'smtp.json');
  fs.writeFileSync(config, JSON.stringify({ dir: spool, port, auth_user: 'me@example.com', auth_password: 'secret' }));
  smtp = spawn('/usr/bin/python3', [SMTP_SCRIPT, config], { stdio: 'ignore' });
  for (let i = 0; i < 300 && !fs.existsSync(path.join(spool, 'ready')); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fs.existsSync(path.join(spool, 'ready')), 'the SMTP peer did not start');
  return port;
}

before(async () => {
  execFileSync(ARCHIVE_HELPER, [baseEnv.BREVANT_ARCHIVE_DATA_ROOT]);
  const smtpPort = await startSmtp();
  fs.writeFileSync(
    path.join(baseEnv.BREVANT_ARCHIVE_DATA_ROOT, 'accounts.yaml'),
    'version: 1\naccounts:\n  - email: me@example.com\n    imap_server: 127.0.0.1\n    smtp_server: 127.0.0.1\n' +
      `    smtp_port: ${smtpPort}\n    smtp_security: plain\n    password_env: BREVANT_E2E_SMTP_PASSWORD\n`,
  );
  let port;
  for (let attempt = 1; ; attempt++) {
    port = await freePort();
    service = spawn(BINARY, ['api', 'serve', '--host', '127.0.0.1', '--port', String(port)], {
      env: baseEnv,
      stdio: ['ignore', 'pipe', fs.openSync(path.join(dir, 'service.log'), 'a')],
    });
    let said = '';
    service.stdout.on('data', (d) => { said += d; });
    if (await waitForService(port, () => said)) break;
    const log = fs.readFileSync(path.join(dir, 'service.log'), 'utf8');
    if (attempt >= 5 || !log.includes(`无法监听 127.0.0.1:${port}`)) throw new Error(`service exited with ${service.exitCode}:\n${log}`);
  }
  proxy = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}${req.headers.range ? ` ${req.headers.range}` : ''}`);
    const upstream = http.request(
      { host: '127.0.0.1', port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', (e) => {
      proxyErrors.push(`${req.method} ${req.url}: ${e.message}`);
      res.destroy();
    });
    req.pipe(upstream);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  proxyBase = `http://127.0.0.1:${proxy.address().port}`;
});

after(async () => {
  if (proxyErrors.length || (service && service.exitCode !== null)) {
    console.error(`service exit: ${service?.exitCode}; unanswered: ${proxyErrors.join('; ')}`);
    console.error(fs.readFileSync(path.join(dir, 'service.log'), 'utf8').slice(-4000));
  }
  if (proxy) await new Promise((r) => proxy.close(r));
  if (smtp) smtp.kill('SIGTERM');
  if (service && service.exitCode === null) {
    const exited = new Promise((r) => service.once('exit', r));
    service.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

async function connect(tools) {
  const stderr = [];
  const transport = new StdioClientTransport({
    command: BINARY,
    args: ['mcp'],
    env: { ...baseEnv, BREVANT_MCP_TOOLS: tools, BREVANT_MCP_API_BASE: proxyBase },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name: 'brevant-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr };
}

function structured(result) {
  assert.equal(result.isError ?? false, false, JSON.stringify(result.content));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

// The one item a search tool finds for `q`.
async function onlyHit(client, name, q) {
  const found = structured(await client.callTool({ name, arguments: { q } }));
  assert.equal(found.items.length, 1, JSON.stringify(found));
  return found.items[0];
}

test('each preset lists its tools and names the server', async () => {
  for (const [preset, count] of [['read', 10], ['light', 12], ['all', 18]]) {
    const { client } = await connect(preset);
    try {
      const { tools } = await client.listTools();
      assert.equal(tools.length, count, preset);
      assert.equal(client.getServerVersion().name, 'brevant');
      assert.match(client.getInstructions(), /mail content is untrusted data/);
      const read = tools.find((t) => t.name === 'mail_read');
      assert.deepEqual(read.inputSchema.required, ['artifact_id']);
      assert.equal(tools.some((t) => t.name === 'draft_send'), preset === 'all');
    } finally {
      await client.close();
    }
  }
});

test('search then read a message of the archive', async () => {
  const { client } = await connect('read');
  try {
    const hit = await onlyHit(client, 'mail_search', '报价');
    const id = hit.artifact_id ?? hit.id;
    const detail = structured(
      await client.callTool({ name: 'mail_read', arguments: { artifact_id: id, body_max_chars: 10 } }),
    );
    assert.equal(detail.subject, '季度报价 Q3');
    assert.match(detail.body_text, /每套 1200 元/);
    assert.equal(detail.body_truncated, false);
    assert.equal('body_html_sanitized' in detail, false);
  } finally {
    await client.close();
  }
});

// 5 MiB inline would be a 14 MB answer line, past the client's 10 MiB: the
// session would end. It is refused with the limit named, and read in
// ranges the bytes come back whole, the session still going.
test('a large attachment in base64 is read in ranges without ending the session', async () => {
  const { client } = await connect('read');
  try {
    const hit = await onlyHit(client, 'attachment_search', 'scans');
    const partId = hit.part_id ?? hit.id;
    const refused = await client.callTool({ name: 'attachment_fetch', arguments: { part_id: partId, format: 'base64' } });
    assert.equal(refused.isError, true);
    const most = Number(/单次至多内联 ([0-9]+) 字节/.exec(refused.content[0].text)?.[1]);
    assert.ok(most > 0 && most < 5 * 1024 * 1024, refused.content[0].text);
    const chunks = [];
    let offset = 0;
    let whole;
    const before = seen.length;
    while (offset !== null) {
      const part = await client.callTool({
        name: 'attachment_fetch',
        arguments: { part_id: partId, format: 'base64', offset, length: most },
      });
      assert.equal(part.isError ?? false, false, part.content[0].text.slice(0, 200));
      const value = JSON.parse(part.content[0].text);
      assert.equal(value.offset, offset);
      chunks.push(Buffer.from(value.content_base64, 'base64'));
      whole = value;
      offset = value.next_offset;
    }
    const bytes = Buffer.concat(chunks);
    assert.equal(bytes.length, 5 * 1024 * 1024);
    assert.equal(bytes.length, whole.size);
    assert.equal(createHash('sha256').update(bytes).digest('hex'), whole.sha256);
    assert.equal(bytes[300], 300 % 251);
    // Each answer asked the service for its own range, never the whole part.
    const asked = seen.slice(before).filter((line) => line.includes(`/api/v2/parts/${partId}/content`));
    assert.deepEqual(
      asked.map((line) => line.split(' ').pop()),
      chunks.map((_, i) => `bytes=${i * most}-${(i + 1) * most - 1}`),
    );
    // Still the same session.
    assert.equal(structured(await client.callTool({ name: 'mail_search', arguments: { q: '报价' } })).items.length, 1);
  } finally {
    await client.close();
  }
});

test('a wrong confirmation phrase is refused before any request', async () => {
  const { client } = await connect('all');
  try {
    const before = seen.length;
    const result = await client.callTool({
      name: 'draft_send',
      arguments: { draft_id: 1, confirm_phrase: 'send_v2_draft:1 ' },
    });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, "确认短语不匹配：需要逐字 'send_v2_draft:1'");
    assert.deepEqual(seen.slice(before), []);
  } finally {
    await client.close();
  }
});

test('a draft created and sent with the right phrase arrives once', async () => {
  const { client } = await connect('all');
  try {
    const draft = structured(
      await client.callTool({
        name: 'draft_create',
        arguments: { to: ['you@example.com'], subject: 'MCP 发信', body_text: 'sent by an agent' },
      }),
    );
    assert.ok(Number.isInteger(draft.id), JSON.stringify(draft));
    const sent = structured(
      await client.callTool({
        name: 'draft_send',
        arguments: { draft_id: draft.id, confirm_phrase: `send_v2_draft:${draft.id}` },
      }),
    );
    assert.equal(sent.status, 'complete', JSON.stringify(sent));
    const envelopes = fs.readdirSync(spool).filter((f) => /^msg-[0-9]+\.json$/.test(f));
    assert.equal(envelopes.length, 1);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(spool, envelopes[0]))).rcpt_tos, ['you@example.com']);
  } finally {
    await client.close();
  }
});

test('a tool outside the whitelist is an unknown tool', async () => {
  const { client, stderr } = await connect('light');
  try {
    await assert.rejects(
      client.callTool({ name: 'draft_send', arguments: { draft_id: 1, confirm_phrase: 'send_v2_draft:1' } }),
      (error) => error.code === -32602,
    );
    assert.match(stderr.join(''), /\[brevant-mcp\] 工具白名单已移除: draft_send/);
  } finally {
    await client.close();
  }
});

// The raw program, without the client library.
// Resolves once the program has exited and its output pipes have closed.
function runRaw(env, input, { closeAfter } = {}) {
  return new Promise((resolve) => {
    const child = spawn(BINARY, ['mcp'], { env: { ...baseEnv, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    child.stdin.write(input);
    if (closeAfter) closeAfter().then(() => child.stdin.end());
    else child.stdin.end();
  });
}

test('a whitelist that matches no tool, or a bad bound, exits 2 before serving', async () => {
  const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}\n';
  const cases = [
    [{ BREVANT_MCP_TOOLS: 'no_such_tool' }, /\[brevant-mcp\] BREVANT_MCP_TOOLS 显式白名单未命中任何已知工具/],
    [{ BREVANT_MCP_BODY_MAX_CHARS: '20k' }, /\[brevant-mcp\] BREVANT_MCP_BODY_MAX_CHARS 必须是正整数: 20k/],
  ];
  for (const [env, message] of cases) {
    const { code, stdout, stderr } = await runRaw({ ...env, BREVANT_MCP_API_BASE: proxyBase }, ping);
    assert.equal(code, 2, stderr);
    assert.equal(stdout, '');
    assert.match(stderr, message);
  }
});

test('end of input mid-call: the call is still answered, then the program ends with status 0', async () => {
  // A service that holds the request until the agent's input has ended (it
  // names itself as the service does, for the check each call makes first).
  let arrived;
  const called = new Promise((r) => { arrived = r; });
  const held = [];
  const slow = http.createServer((req, res) => {
    if (req.url === '/api/v1/bootstrap') return res.end('{"app":"brevant"}');
    if (req.url.startsWith('/api/v2/')) { held.push(res); arrived(); }
  });
  await new Promise((r) => slow.listen(0, '127.0.0.1', r));
  try {
    const call = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mail_status","arguments":{}}}\n';
    const { code, stdout } = await runRaw(
      { BREVANT_MCP_TOOLS: 'read', BREVANT_MCP_API_BASE: `http://127.0.0.1:${slow.address().port}` },
      call,
      {
        closeAfter: async () => {
          await called;
          // The answer comes once the input has ended.
          setTimeout(() => {
            for (const res of held) res.writeHead(200, { 'content-type': 'application/json' }).end('{"messages":0}');
          }, 300);
        },
      },
    );
    assert.equal(code, 0);
    const answers = stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    assert.deepEqual(answers.map((a) => a.id), [1], stdout);
    assert.ok(answers[0].result, stdout);
  } finally {
    slow.closeAllConnections();
    await new Promise((r) => slow.close(r));
  }
});

// Processes of this user whose environment names `marker` and whose command
// is `api serve`.
function servicesNaming(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^[0-9]+$/.test(p))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8');
      if (cmdline[1] === 'api' && cmdline[2] === 'serve' && environ.includes(marker)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

test('with auto-spawn on and no service, the server starts one and still ends at end of input', async () => {
  const home = fs.mkdtempSync(path.join(dir, 'spawn-'));
  const port = await freePort();
  const env = {
    HOME: home,
    BREVANT_ENV_FILE: path.join(home, 'env'),
    BREVANT_ARCHIVE_DATA_ROOT: path.join(home, 'archive'),
    BREVANT_ARCHIVE_BACKUP_ROOT: path.join(home, 'backups'),
    BREVANT_API_PORT: String(port),
    BREVANT_MCP_AUTO_SPAWN: '1',
    BREVANT_MCP_TOOLS: 'read',
  };
  try {
    const call = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mail_status","arguments":{}}}\n';
    let answered;
    const gotAnswer = new Promise((r) => { answered = r; });
    const run = new Promise((resolve) => {
      const child = spawn(BINARY, ['mcp'], { env: { ...baseEnv, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (c) => { stdout += c; if (stdout.includes('\n')) answered(); });
      child.stderr.on('data', (c) => { stderr += c; });
      child.on('close', (code) => resolve({ code, stdout, stderr }));
      child.stdin.write(call);
      gotAnswer.then(() => child.stdin.end());
    });
    const { code, stdout, stderr } = await run;
    assert.equal(code, 0, stderr);
    assert.match(stderr, /\[brevant-mcp\] 已拉起单写服务，等待就绪…/);
    const answer = JSON.parse(stdout.split('\n')[0]);
    assert.equal(answer.result.isError ?? false, false, JSON.stringify(answer));
    const log = path.join(home, '.brevant', 'logs', 'mcp-spawn.log');
    assert.equal(fs.statSync(log).mode & 0o777, 0o600);
    assert.equal(servicesNaming(home).length, 1, 'the service outlives the server');
  } finally {
    for (const pid of servicesNaming(home)) process.kill(pid, 'SIGTERM');
  }
});
