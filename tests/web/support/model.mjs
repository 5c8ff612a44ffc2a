// The fake model server (tests/support's program, built with the service) on
// a loopback port, following a script file that the test rewrites between
// its steps: the answer to ordinary requests, the pieces of a streamed
// answer, a delay, or an error status for every chat request. Stopped by its
// own process id.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { brevantBinary } from './service.mjs';

export function modelBinary() {
  const bin = brevantBinary();
  if (!bin) return null;
  const model = path.join(path.dirname(path.dirname(bin)), 'tests', 'support', 'fake_model_server');
  return fs.existsSync(model) ? model : null;
}

export async function startModel(script = {}) {
  const bin = modelBinary();
  if (!bin) throw new Error('the fake_model_server program is not built');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-model-'));
  const file = path.join(dir, 'script.json');
  const write = (s) => {
    // Replaced whole, so a request never reads half a script.
    fs.writeFileSync(`${file}.tmp`, JSON.stringify(s));
    fs.renameSync(`${file}.tmp`, file);
  };
  write(script);
  const child = spawn(bin, ['--script', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const baseUrl = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the fake model server did not start: ${log}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/v1)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`the fake model server exited with ${code}: ${log}`)));
  });
  return {
    baseUrl,
    /** Requests seen so far, as "METHOD /path [rule]" lines (the "contains" of the rule that answered, or nothing). */
    requests: () => log.split('\n').filter((l) => l !== ''),
    /**
     * Chat requests the rule whose "contains" is `rule` answered: one task's
     * calls, not the availability probes or the work after a sync that ask
     * the same server meanwhile.
     */
    calls: (rule) => log.split('\n').filter((l) => l.includes('/chat/completions') && l.endsWith(`[${rule}]`)).length,
    script: write,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
