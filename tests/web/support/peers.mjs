// Real mail peers for the end-to-end browser flows: Dovecot (IMAP over
// implicit TLS on loopback, the only way the service talks IMAP, with a
// self-signed certificate for "localhost" that the service is told to trust)
// and the recording aiosmtpd peer of tests/support/smtp_server.py, each from
// its own temporary folder on a free loopback port, stopped by its own
// process id.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { SOURCE_ROOT } from './browser.mjs';

// Ports the system hands out for outgoing connections: a port picked there
// may become a connection's own before its server binds it, and on a busy
// machine that happens. Candidates come from below that range.
function ephemeralLow() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '127.0.0.1', () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

/** A loopback port that was free a moment ago, outside the range outgoing connections take theirs from. */
export async function freePort() {
  const low = ephemeralLow();
  if (low > 12000) {
    for (let i = 0; i < 100; i++) {
      const port = await bindable(10000 + Math.floor(Math.random() * (low - 10000)));
      if (port) return port;
    }
  }
  const port = await bindable(0);
  if (!port) throw new Error('no free loopback port');
  return port;
}

async function until(what, ms, check) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what} did not happen in ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

/** Why the peers cannot run here, or null. */
export function missingPeers() {
  if (process.getuid?.() !== 0) return 'Dovecot needs root (CI runs as root)';
  for (const tool of ['/usr/sbin/dovecot', '/usr/bin/doveadm', '/usr/bin/openssl', '/usr/bin/python3']) {
    if (!fs.existsSync(tool)) return `${tool} is missing (scripts/setup installs it)`;
  }
  return null;
}

export async function startDovecot({ user = 'me@example.test', password = 'secret' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-dovecot-'));
  // The auth and mail processes run as "dovecot" and must reach the folder.
  fs.chmodSync(dir, 0o755);
  const port = await freePort();
  for (const d of ['mail', 'state', 'base']) fs.mkdirSync(path.join(dir, d));
  const caFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  const cert = spawnSync('/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', keyFile, '-out', caFile, '-days', '2', '-subj', '/CN=localhost', '-addext',
    'subjectAltName=DNS:localhost'], { cwd: dir, encoding: 'utf8' });
  if (cert.status !== 0) throw new Error(`openssl req failed: ${cert.stderr}`);
  fs.writeFileSync(path.join(dir, 'passwd'), `${user}:{PLAIN}${password}::::::\n`);
  spawnSync('chown', ['-R', 'dovecot:dovecot', path.join(dir, 'mail')]);
  const specials = ['Sent', 'Drafts', 'Trash', 'Junk', 'Archive']
    .map((m) => `  mailbox ${m} {\n    special_use = \\${m}\n    auto = subscribe\n  }\n`)
    .join('');
  const conf = path.join(dir, 'dovecot.conf');
  fs.writeFileSync(
    conf,
    `base_dir = ${dir}/base\nstate_dir = ${dir}/state\nlog_path = ${dir}/dovecot.log\n` +
      `protocols = imap\nlisten = 127.0.0.1\ndefault_login_user = dovenull\ndefault_internal_user = dovecot\n` +
      `first_valid_uid = 1\nssl = yes\nssl_cert = <${caFile}\nssl_key = <${keyFile}\n` +
      `disable_plaintext_auth = no\nauth_mechanisms = plain login\n` +
      `passdb {\n  driver = passwd-file\n  args = ${dir}/passwd\n}\n` +
      `userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=${dir}/mail/%u\n}\n` +
      `mail_location = maildir:${dir}/mail/%u\n` +
      `namespace inbox {\n  inbox = yes\n  separator = /\n${specials}}\n` +
      `service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n` +
      `  inet_listener imaps {\n    address = 127.0.0.1\n    port = ${port}\n  }\n}\nservice anvil {\n  chroot =\n}\n`,
  );
  const child = spawn('/usr/sbin/dovecot', ['-F', '-c', conf], { stdio: 'ignore' });
  try {
    await until('Dovecot ready', 30000, async () => (await accepts(port)) && fs.existsSync(path.join(dir, 'base', 'auth-userdb')));
  } catch (err) {
    child.kill('SIGTERM');
    throw err;
  }
  const doveadm = (args, input) => {
    const r = spawnSync('/usr/bin/doveadm', ['-c', conf, ...args], { input, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`doveadm ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  return {
    /** Implicit TLS on `host`:`port`; the certificate is `caFile`. */
    host: 'localhost',
    port,
    caFile,
    user,
    password,
    /** Stores one raw message (RFC 5322 text) in a mailbox. */
    save(raw, mailbox = 'INBOX') {
      doveadm(['save', '-u', user, '-m', mailbox], raw);
    },
    /** Makes a folder of the user's own (one with no special use). */
    createMailbox(name) {
      doveadm(['mailbox', 'create', '-u', user, name]);
    },
    async stop() {
      child.kill('SIGTERM');
      await until('Dovecot gone', 20000, () => child.exitCode !== null || child.signalCode !== null);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * The SMTP peer, plain on loopback, accepting mail only after AUTH as `user`.
 * `options` are those of tests/support/smtp_server.py (`defer`, `refuse`, ...).
 */
export async function startSmtp({ user = 'me@example.test', password = 'secret', ...options } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-smtp-'));
  const port = await freePort();
  const cfg = path.join(dir, 'config.json');
  fs.writeFileSync(cfg, JSON.stringify({ ...options, dir, port, auth_user: user, auth_password: password }));
  const child = spawn('/usr/bin/python3', [path.join(SOURCE_ROOT, 'tests', 'support', 'smtp_server.py'), cfg], { stdio: 'ignore' });
  await until('the SMTP peer ready', 30000, () => fs.existsSync(path.join(dir, 'ready')));
  return {
    port,
    /** Messages received so far: envelope and exact bytes. */
    received() {
      return fs
        .readdirSync(dir)
        .filter((f) => /^msg-\d+\.json$/.test(f))
        .sort()
        .map((f) => ({
          envelope: JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')),
          raw: fs.readFileSync(path.join(dir, f.replace('.json', '.eml')), 'utf8'),
        }));
    },
    async stop() {
      child.kill('SIGTERM');
      await until('the SMTP peer gone', 20000, () => child.exitCode !== null || child.signalCode !== null);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * The S3 stand-in of tests/support/s3_server.py (path-style buckets, every
 * request's SigV4 signature checked with botocore), for cloud attachments.
 */
export async function startS3({ accessKey = 'AKTEST', secretKey = 'secret-key', region = 'us-east-1' } = {}) {
  if (!fs.existsSync('/usr/lib/python3/dist-packages/botocore')) throw new Error('python3-botocore is missing');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-s3-'));
  const port = await freePort();
  const cfg = path.join(dir, 'config.json');
  fs.writeFileSync(cfg, JSON.stringify({ dir, port, region, access_key: accessKey, secret_key: secretKey }));
  const child = spawn('/usr/bin/python3', [path.join(SOURCE_ROOT, 'tests', 'support', 's3_server.py'), cfg], { stdio: 'ignore' });
  await until('the S3 stand-in ready', 30000, () => fs.existsSync(path.join(dir, 'ready')));
  return {
    endpoint: `http://127.0.0.1:${port}`,
    accessKey,
    secretKey,
    region,
    /** Every stored object of a bucket: key and bytes. */
    objects(bucket) {
      const root = path.join(dir, 'objects', bucket);
      const out = [];
      const walk = (d) => {
        if (!fs.existsSync(d)) return;
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
          const p = path.join(d, e.name);
          if (e.isDirectory()) walk(p);
          else out.push({ key: path.relative(root, p), bytes: fs.readFileSync(p) });
        }
      };
      walk(root);
      return out;
    },
    async stop() {
      child.kill('SIGTERM');
      await until('the S3 stand-in gone', 20000, () => child.exitCode !== null || child.signalCode !== null);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * One plain-text (or HTML) UTF-8 message to seed a mailbox with. `id` and the
 * ids of `refs` (or the one `inReplyTo`) are local parts at `domain`; the
 * subject goes RFC 2047 encoded unless `encodeSubject` is false.
 */
export function mimeMail({ from, to, cc, subject, id, date, body, html = false, inReplyTo, refs, domain = 'example.test', encodeSubject = true }) {
  const b64 = (s) => `=?UTF-8?B?${Buffer.from(s).toString('base64')}?=`;
  const thread = (refs ?? (inReplyTo ? [inReplyTo] : [])).map((r) => `<${r}@${domain}>`);
  return (
    `From: ${from}\r\nTo: ${to}\r\n${cc ? `Cc: ${cc}\r\n` : ''}Subject: ${encodeSubject ? b64(subject) : subject}\r\n` +
    `Message-ID: <${id}@${domain}>\r\nDate: ${date}\r\n` +
    (thread.length ? `In-Reply-To: ${thread[thread.length - 1]}\r\nReferences: ${thread.join(' ')}\r\n` : '') +
    `MIME-Version: 1.0\r\nContent-Type: text/${html ? 'html' : 'plain'}; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n${body}\r\n`
  );
}

/** The decoded bytes of every base64 part of a raw message, with its headers. */
export function base64Parts(raw) {
  const out = [];
  for (const m of raw.matchAll(/\r?\n\r?\n?((?:[^\r\n]+\r?\n)*?Content-Transfer-Encoding: base64\r?\n(?:[^\r\n]+\r?\n)*)\r?\n([A-Za-z0-9+/=\r\n]+?)(?=\r?\n--)/g)) {
    out.push({ head: m[1], bytes: Buffer.from(m[2].replace(/\s+/g, ''), 'base64') });
  }
  return out;
}
