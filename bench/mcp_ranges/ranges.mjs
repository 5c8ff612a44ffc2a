// Started by mcp_ranges_bench with RANGES_DIR holding a filled archive:
// runs `brevant api serve` on it and `brevant mcp` under the official MCP
// client, then prints, per range size, the time to read the whole
// attachment in base64 ranges through the client, the number of answers,
// the same read as raw JSON-RPC over pipes (a second `brevant mcp`, its
// answer lines gathered in linear time: what the server and the service
// cost without the client's line reader), and the service's own time for
// one range of that size. Asserts nothing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, '..', '..', 'tests', 'mcp', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(path.join(sdk, 'client', 'index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client', 'stdio.js'));

const BINARY = process.env.BREVANT_BINARY;
const dir = process.env.RANGES_DIR;
const mib = Number(process.env.RANGES_MIB ?? 32);
const sizes = process.argv.slice(2).map(Number);
if (sizes.length === 0) sizes.push(262144, 524288, 1048576, 2097152, 3145728, 4194304);

const env = {
  PATH: process.env.PATH,
  HOME: dir,
  BREVANT_ENV_FILE: path.join(dir, 'env'),
  BREVANT_ARCHIVE_DATA_ROOT: path.join(dir, 'archive'),
  BREVANT_ARCHIVE_BACKUP_ROOT: path.join(dir, 'backups'),
  BREVANT_WEB_STATIC_DIR: path.join(dir, 'no-web'),
  BREVANT_MCP_ATTACHMENT_MAX_BYTES: String(64 * 1024 * 1024),
};

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const service = spawn(BINARY, ['api', 'serve', '--host', '127.0.0.1', '--port', String(port)], {
  env,
  stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'service.log'), 'a')],
});
try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/api/v1/bootstrap`)).ok) break;
    } catch {}
    if (i > 600) throw new Error('the service did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  const transport = new StdioClientTransport({ command: BINARY, args: ['mcp'], env: { ...env, BREVANT_MCP_TOOLS: 'read', BREVANT_MCP_API_BASE: base } });
  const client = new Client({ name: 'brevant-bench', version: '1.0.0' });
  await client.connect(transport);
  // The same calls as raw JSON-RPC lines over pipes.
  const raw = spawn(BINARY, ['mcp'], { env: { ...env, BREVANT_MCP_TOOLS: 'read', BREVANT_MCP_API_BASE: base }, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  let pieces = [];
  raw.stdout.on('data', (chunk) => {
    let at = chunk.indexOf(10);
    while (at !== -1) {
      pieces.push(chunk.subarray(0, at));
      const message = JSON.parse(Buffer.concat(pieces).toString('utf8'));
      pieces = [];
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
      chunk = chunk.subarray(at + 1);
      at = chunk.indexOf(10);
    }
    if (chunk.length) pieces.push(chunk);
  });
  let nextId = 1;
  const rawCall = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      raw.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  await rawCall('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'brevant-bench-raw', version: '1.0.0' } });
  raw.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');

  const found = await client.callTool({ name: 'attachment_search', arguments: { q: 'bigscans' } });
  const partId = found.structuredContent.items[0].part_id ?? found.structuredContent.items[0].id;
  const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

  const whole = process.hrtime.bigint();
  const answer = await fetch(`${base}/api/v2/parts/${partId}/content`);
  const wholeBytes = (await answer.arrayBuffer()).byteLength;
  console.log(`service, whole part: ${wholeBytes} bytes in ${seconds(whole).toFixed(3)} s`);
  const saved = process.hrtime.bigint();
  const onDisk = await client.callTool({ name: 'attachment_fetch', arguments: { part_id: partId } });
  console.log(`attachment_fetch to disk through the client: ${seconds(saved).toFixed(3)} s (${onDisk.isError ? 'failed' : 'ok'})`);
  console.log(`base64 ranges of a ${mib} MiB attachment through the client:`);
  console.log('range bytes | answers | client total s | per answer s | raw pipes total s | service, one range s');
  for (const size of sizes) {
    const one = process.hrtime.bigint();
    const ranged = await fetch(`${base}/api/v2/parts/${partId}/content`, { headers: { Range: `bytes=0-${size - 1}` } });
    await ranged.arrayBuffer();
    const serviceOne = seconds(one);
    const start = process.hrtime.bigint();
    let offset = 0;
    let answers = 0;
    let read = 0;
    let failure = '';
    while (offset !== null) {
      const part = await client.callTool({ name: 'attachment_fetch', arguments: { part_id: partId, format: 'base64', offset, length: size } });
      if (part.isError) {
        failure = part.content[0].text.slice(0, 120);
        break;
      }
      // A large answer comes as text alone.
      const value = part.structuredContent ?? JSON.parse(part.content[0].text);
      read += Buffer.from(value.content_base64, 'base64').length;
      offset = value.next_offset;
      answers++;
    }
    const total = seconds(start);
    const rawStart = process.hrtime.bigint();
    for (let at = 0; at !== null && !failure; ) {
      const answer = await rawCall('tools/call', { name: 'attachment_fetch', arguments: { part_id: partId, format: 'base64', offset: at, length: size } });
      const value = JSON.parse(answer.result.content[0].text);
      at = value.next_offset ?? null;
    }
    const rawTotal = seconds(rawStart);
    if (failure) {
      console.log(`${size} | refused: ${failure}`);
    } else {
      console.log(`${size} | ${answers} | ${total.toFixed(3)} | ${(total / answers).toFixed(3)} | ${rawTotal.toFixed(3)} | ${serviceOne.toFixed(3)}${read === wholeBytes ? '' : ' (short read!)'}`);
    }
  }
  await client.close();
  raw.stdin.end();
} finally {
  service.kill('SIGTERM');
  await new Promise((r) => service.once('exit', r));
  fs.rmSync(dir, { recursive: true, force: true });
}
