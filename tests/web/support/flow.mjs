// What the browser flows against the real service share: the check that
// skips a file when the build or its peers are missing, the JSON calls to
// the service, an account added over the API and its first sync, and waits.

import assert from 'node:assert/strict';
import { missingPrerequisite } from './browser.mjs';
import { modelBinary } from './model.mjs';
import { missingPeers } from './peers.mjs';
import { brevantBinary, hasCommand } from './service.mjs';

/** Ends the file as skipped (exit 77) when `reason` is set. */
export function skipIf(reason) {
  if (!reason) return;
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

/**
 * The brevant binary to serve with, or a skip when it, the browser or the
 * bundle is missing, or, as asked, the fake model server or the mail peers.
 */
export function serviceOrSkip({ model = false, peers = false } = {}) {
  const bin = brevantBinary();
  const missing =
    missingPrerequisite() ??
    (bin ? null : 'the brevant binary is not built') ??
    (!model || modelBinary() ? null : 'the fake_model_server program is not built') ??
    (peers ? missingPeers() : null);
  skipIf(missing ?? (hasCommand(bin, ['api', 'serve']) ? null : 'this build has no "api serve" command'));
  return bin;
}

/**
 * fetch for a test's own calls to the service. The service closes a
 * keep-alive connection it holds idle (after its keep-alive time, or to make
 * room for new ones); a request written onto such a connection as it closes
 * was never read, and Node's fetch reports it instead of sending it again on
 * a new connection, as a browser does. Only a failure before any answer
 * arrived is sent again, once.
 */
export async function serviceFetch(url, init) {
  try {
    return await fetch(url, init);
  } catch (e) {
    if (e?.cause?.code !== 'UND_ERR_SOCKET') throw e;
    return fetch(url, init);
  }
}

/**
 * A JSON caller of the service `url()` names (read at each call, as the
 * service starts after the file loads): status, body (parsed, or the text
 * when it is no JSON) and headers.
 */
export function apiOf(url) {
  return async (method, path, body, headers = {}) => {
    const res = await serviceFetch(`${url()}${path}`, {
      method,
      headers: { ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
      body: body === undefined ? (method === 'GET' ? undefined : '') : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      /* a text answer */
    }
    return { status: res.status, body: parsed, headers: res.headers };
  };
}

/** Adds an account (plain SMTP on loopback unless told otherwise); its answer. */
export async function addAccount(api, account) {
  const added = await api('POST', '/api/v2/accounts', {
    password: 'secret',
    smtp_server: '127.0.0.1',
    smtp_security: 'plain',
    ...account,
  });
  assert.ok(added.status < 300, JSON.stringify(added.body));
  return added.body;
}

/** Starts a sync and waits for its job to end, which must be a success; the job. */
export async function syncToEnd(api, ms = 120000) {
  const started = await api('POST', '/api/v2/sync');
  assert.equal(started.status, 202, JSON.stringify(started.body));
  const job = await eventually(
    'the sync',
    async () => {
      const j = (await api('GET', `/api/v2/sync/jobs/${encodeURIComponent(started.body.job_id)}`)).body;
      return j.status !== 'running' && j.status !== 'pending' && j;
    },
    ms,
    500,
  );
  assert.equal(job.status, 'succeeded', JSON.stringify(job));
  return job;
}

/** Polls `check` every `every` ms until it gives a true value, which it returns. */
export async function eventually(what, check, ms = 30000, every = 200) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} did not happen in ${ms} ms`);
    await new Promise((r) => setTimeout(r, every));
  }
}
