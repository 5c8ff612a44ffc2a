// The fake model server program of tests/support on a loopback port, answering
// by the rules the test writes (read again on every request, so a test can
// take the model down and bring it back), and stopped by its own process id.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function fakeModelBinary() {
  const dir = process.env.BREVANT_BUILD_DIR;
  const bin = dir ? path.join(dir, 'tests', 'support', 'fake_model_server') : null;
  return bin && fs.existsSync(bin) ? bin : null;
}

/**
 * rules: [{contains, reply, status, delay_ms}]; the first whose `contains`
 * occurs in the prompt answers, else the reply "ok".
 */
export async function startModelServer(bin, rules = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-model-'));
  const file = path.join(dir, 'rules.json');
  const write = (r) => {
    // Written whole, then renamed: a request never reads half a file.
    fs.writeFileSync(`${file}.tmp`, JSON.stringify({ rules: r }));
    fs.renameSync(`${file}.tmp`, file);
  };
  write(rules);
  const child = spawn(bin, ['--rules', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const baseUrl = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the fake model server did not start')), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(http:\/\/\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`the fake model server exited with ${code}`)));
  });
  return {
    baseUrl,
    setRules: write,
    /** Chat requests received so far. */
    chats: () => log.split('\n').filter((l) => l.endsWith('/chat/completions')).length,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
