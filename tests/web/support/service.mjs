// Starts the real local service from the build on an ephemeral loopback port,
// with its own home, archive root and the built interface, and stops it by
// its own process id.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SOURCE_ROOT, STATIC_DIR } from './browser.mjs';
import { freePort } from './peers.mjs';

export function brevantBinary() {
  const dirs = [process.env.BREVANT_BUILD_DIR, path.join(SOURCE_ROOT, 'build', 'asan'), path.join(SOURCE_ROOT, 'build', 'release')];
  for (const d of dirs) {
    if (!d) continue;
    const bin = path.join(d, 'src', 'brevant');
    if (fs.existsSync(bin)) return bin;
  }
  return null;
}

/** Whether the binary knows a serving command: its help names the --port option. */
export function hasCommand(bin, args) {
  const r = spawnSync(bin, [...args, '--help'], { encoding: 'utf8', timeout: 60000, env: { ...process.env, HOME: os.tmpdir() } });
  return r.status === 0 && /--port/.test(`${r.stdout}${r.stderr}`);
}

// Healthy once /health answers and our own child has said it bound the port:
// a port found free may be taken by another service before the child binds
// it, and that one's /health answers too.
async function waitHealthy(url, child, ms, bound) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`service exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${url}/health`);
      if (res.ok && bound()) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('service did not answer /health in time');
}

/**
 * Starts `brevant api serve`. With `ui` true, starts `brevant ui` instead with
 * an xdg-open stand-in on PATH that records the address the browser would
 * get, so the test can use the one-time bootstrap token the way a user does.
 */
export async function startService({ bin, ui = false, env = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-web-'));
  const opened = path.join(home, 'opened-url');
  const shim = path.join(home, 'bin');
  fs.mkdirSync(shim);
  fs.writeFileSync(path.join(shim, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
  // A port found free may be taken by another program before the child binds
  // it (a busy machine opens connections all the time): then another port.
  let child;
  let output;
  let url;
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const args = ui ? ['ui', '--host', '127.0.0.1', '--port', String(port)] : ['api', 'serve', '--host', '127.0.0.1', '--port', String(port)];
    child = spawn(bin, args, {
      env: {
        ...process.env,
        HOME: home,
        PATH: `${shim}:${process.env.PATH}`,
        BREVANT_ARCHIVE_DATA_ROOT: path.join(home, 'archive'),
        BREVANT_WEB_STATIC_DIR: STATIC_DIR,
        // Provider detection asks a loopback port where nothing answers, never
        // the machine's own name servers.
        BREVANT_DNS_SERVERS: `127.0.0.1:${await freePort()}`,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    output = () => log;
    child.stdout.on('data', (d) => (log += d));
    child.stderr.on('data', (d) => (log += d));
    url = `http://127.0.0.1:${port}`;
    try {
      await waitHealthy(url, child, 90000, () => log.includes(`listening on ${url}`));
      break;
    } catch (err) {
      child.kill('SIGKILL');
      if (attempt < 5 && child.exitCode !== null && log.includes(`无法监听 127.0.0.1:${port}`)) continue;
      throw new Error(`${err.message}\n${log}`);
    }
  }
  return {
    url,
    home,
    output,
    async bootstrapUrl(ms = 20000) {
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        if (fs.existsSync(opened)) return fs.readFileSync(opened, 'utf8');
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('the browser was never given an address');
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => {
          const timer = setTimeout(() => {
            child.kill('SIGKILL');
            resolve();
          }, 20000);
          child.once('exit', () => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
