// How fast the interface shows a large archive, measured in headless Chromium
// against the real service: a synthetic archive (archive_fixture) under
// `brevant api serve`, then, in a fresh browser context per run,
//   - page load: the document's start (time 0) to the first list page
//     rendered (rows on screen), and to the list request leaving,
//   - a switch of view (hash change) to its first page rendered,
//   - searches typed into the search box, from the last key to their results
//     rendered, with 2-character Chinese terms among them (these bypass the
//     trigram index),
//   - a word typed key by key at a user's pace (TYPED): how many list
//     requests it sends, and its last key to the results.
// Each figure is split where that says something: the typing pause of the
// search box, the service's answer (Resource Timing), the page's own work.
// The runs are made twice: as the machine is, and again while --load busy
// processes keep its cores occupied (the load average is printed with each).
// Prints figures and the median over the runs; asserts nothing about time.
//
//   node bench/web/list_timings.mjs [--messages N] [--runs R] [--load P] [--root DIR]
//        [--brevant PATH] [--fixture PATH] [--web STATIC_DIR]
// Defaults: 100000 messages, 5 runs, one busy process per core (0: no loaded
// pass), the release tree's binaries (else the asan tree's; figures from a
// sanitizer build are only indicative), the built interface in web/static
// (--web compares another build of it), a root under the temporary folder
// kept between runs so the fixture is built once.
// Exits 77 when Chromium, the built interface or a binary is missing.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { launch, missingPrerequisite, openPage, SOURCE_ROOT } from '../../tests/web/support/browser.mjs';
import { startService } from '../../tests/web/support/service.mjs';

const { values: opts } = parseArgs({
  options: {
    messages: { type: 'string', default: '100000' },
    runs: { type: 'string', default: '5' },
    load: { type: 'string', default: String(os.availableParallelism()) },
    root: { type: 'string' },
    brevant: { type: 'string' },
    fixture: { type: 'string' },
    web: { type: 'string' },
  },
});
const messages = Number(opts.messages);
const runs = Number(opts.runs);
const load = Number(opts.load);
if (!Number.isInteger(messages) || messages < 1 || !Number.isInteger(runs) || runs < 1 || !Number.isInteger(load) || load < 0) {
  console.error('usage: list_timings.mjs [--messages N] [--runs R] [--load P] [--root DIR] [--brevant PATH] [--fixture PATH] [--web DIR]');
  process.exit(2);
}

function built(rel) {
  for (const tree of ['release', 'asan']) {
    const p = path.join(SOURCE_ROOT, 'build', tree, rel);
    if (fs.existsSync(p)) return p;
  }
  return null;
}
const brevant = opts.brevant ?? built('src/brevant');
const fixture = opts.fixture ?? built('bench/fixture/archive_fixture');
const missing =
  missingPrerequisite() ??
  (brevant && fs.existsSync(brevant) ? null : 'the brevant binary is not built') ??
  (fixture && fs.existsSync(fixture) ? null : 'archive_fixture is not built (scripts/build release archive_fixture)');
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(77);
}

// Terms the fixture's subjects and bodies carry; each run searches them in
// turn, so the first run meets a cold service for each.
const SEARCHES = [
  { term: '发票', note: '2-character Chinese' },
  { term: '合同', note: '2-character Chinese' },
  { term: '季度预', note: '3-character Chinese (trigram index)' },
  { term: 'invoice', note: 'ASCII word' },
];

// A word typed one key at a time, about 110 ms a key (a normal typing pace).
const TYPED = { term: 'invoice', delay: 110 };

const root = opts.root ?? path.join(os.tmpdir(), `brevant-web-bench-${messages}`);
const made = spawnSync(fixture, [root, String(messages)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
if (made.status !== 0) process.exit(1);
process.stdout.write(made.stdout);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (x) => (x === null || x === undefined || Number.isNaN(x) ? '   -' : `${x.toFixed(0).padStart(4)}`);

// Runs in the page: the time (performance.now) at which the list first shows
// the answer to the current query (its rows, or that nothing matched);
// polled every frame, given up after a minute.
function rowsShown(q) {
  return new Promise((resolve, reject) => {
    const deadline = performance.now() + 60000;
    const check = () => {
      const list = document.querySelector('[data-testid="message-list"]');
      if (list && list.dataset.state === 'ready' && list.dataset.q === q && list.querySelector('[data-testid="message-row"], .empty')) {
        resolve(performance.now());
      } else if (performance.now() > deadline) {
        reject(new Error(`the list never showed the answer to "${q}"`));
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  });
}

// Runs in the page before its own script: the time at which the list first
// shows rows (or that there are none) for the empty query, checked every frame.
function firstRowsWatch() {
  window.__firstRows = new Promise((resolve) => {
    const check = () => {
      const list = document.querySelector('[data-testid="message-list"]');
      if (list && list.dataset.state === 'ready' && list.dataset.q === '' && list.querySelector('[data-testid="message-row"], .empty')) resolve(performance.now());
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

// Resource Timing of the last list request whose address holds `marker`.
function lastListRequest(page, marker) {
  return page.evaluate((m) => {
    const list = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/v2/messages?') && e.name.includes(m));
    const e = list[list.length - 1];
    return e ? { start: e.startTime, end: e.responseEnd } : null;
  }, marker);
}

const env = { BREVANT_ARCHIVE_DATA_ROOT: root };
if (opts.web) env.BREVANT_WEB_STATIC_DIR = path.resolve(opts.web);
const svc = await startService({ bin: brevant, env });
const browser = await launch();
// Keeps `n` cores busy until stopped: the machine under load.
function busy(n) {
  const children = Array.from({ length: n }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => {
    for (const c of children) c.kill('SIGKILL');
  };
}

async function measure(label) {
  const figures = { load: [], loadStart: [], loadApi: [], switch: [], switchApi: [], counts: [], typed: [], typedPause: [], typedApi: [], typedPage: [], typedGap: [], typedRequests: [] };
  for (const s of SEARCHES) figures[s.term] = { total: [], pause: [], api: [], page: [] };
  const loadavg = [];
  for (let run = 1; run <= runs; run++) {
    loadavg.push(os.loadavg()[0]);
    // Watched from the document's start: asked after goto() returns, the
    // page would be looked at only once its load event and the round trip
    // to it had passed, whenever the rows came.
    const { page, context } = await openPage(browser, { initScript: firstRowsWatch });
    try {
      // Page load: navigation start (time 0) to the first rows of #/archive.
      await page.goto(`${svc.url}/app/#/archive`);
      const loadMs = await page.evaluate(() => window.__firstRows);
      const loadApi = await lastListRequest(page, '');
      figures.load.push(loadMs);
      figures.loadStart.push(loadApi ? loadApi.start : NaN);
      figures.loadApi.push(loadApi ? loadApi.end - loadApi.start : NaN);

      // View switch: the inbox, by its hash, as a click in the sidebar does.
      // The active link and the list's new query change in one render, so
      // "ready" with the inbox link active means the inbox's own rows.
      const sw = await page.evaluate(async () => {
        const t0 = performance.now();
        window.location.hash = '#/inbox';
        const t1 = await new Promise((resolve) => {
          const check = () => {
            const list = document.querySelector('[data-testid="message-list"]');
            const active = document.querySelector('[data-testid="nav-inbox"].active');
            if (active && list?.dataset.state === 'ready' && list.querySelector('[data-testid="message-row"], .empty')) resolve(performance.now());
            else requestAnimationFrame(check);
          };
          check();
        });
        return { t0, t1 };
      });
      const swApi = await lastListRequest(page, 'mailbox_role=inbox');
      figures.switch.push(sw.t1 - sw.t0);
      figures.switchApi.push(swApi ? swApi.end - swApi.start : NaN);

      // Searches within the inbox, typed as a user does (one input event:
      // the last key).
      for (const { term } of SEARCHES) {
        const box = page.getByTestId('search');
        await box.fill('');
        await page.evaluate(rowsShown, '');
        const t0 = await page.evaluate(() => performance.now());
        await box.fill(term);
        const t1 = await page.evaluate(rowsShown, term);
        const api = await lastListRequest(page, `q=${encodeURIComponent(term)}`);
        const f = figures[term];
        f.total.push(t1 - t0);
        f.pause.push(api ? api.start - t0 : NaN);
        f.api.push(api ? api.end - api.start : NaN);
        f.page.push(api ? t1 - api.end : NaN);
      }
      // The same word typed key by key: every list request that carries a
      // search while it is typed counts.
      {
        const box = page.getByTestId('search');
        await box.fill('');
        await page.evaluate(rowsShown, '');
        const asked = [];
        const onRequest = (r) => {
          const u = new URL(r.url());
          if (u.pathname === '/api/v2/messages' && u.searchParams.get('q')) asked.push(u.searchParams.get('q'));
        };
        page.on('request', onRequest);
        await page.evaluate(() => {
          window.__keys = [];
          document.addEventListener('input', () => window.__keys.push(performance.now()), { capture: true });
        });
        await box.focus();
        await page.keyboard.type(TYPED.term, { delay: TYPED.delay });
        const t1 = await page.evaluate(rowsShown, TYPED.term);
        page.off('request', onRequest);
        const keys = await page.evaluate(() => window.__keys);
        const lastKey = keys.at(-1);
        const api = await lastListRequest(page, `q=${encodeURIComponent(TYPED.term)}`);
        figures.typed.push(t1 - lastKey);
        figures.typedPause.push(api ? api.start - lastKey : NaN);
        figures.typedApi.push(api ? api.end - api.start : NaN);
        figures.typedPage.push(api ? t1 - api.end : NaN);
        figures.typedGap.push(Math.max(...keys.slice(1).map((k, i) => k - keys[i])));
        figures.typedRequests.push(asked.length);
      }
      // The sidebar's counts, asked for shortly after the first page; while
      // the service answers them the searches above share it.
      const counts = await page.evaluate(() => {
        const e = performance.getEntriesByType('resource').find((x) => x.name.includes('/api/v2/mail-groups'));
        return e ? e.responseEnd - e.startTime : null;
      });
      figures.counts.push(counts ?? NaN);
      console.log(
        `${label} run ${run}: load ${ms(loadMs)} ms (request at ${ms(figures.loadStart.at(-1))}, answer ${ms(figures.loadApi.at(-1))}); ` +
          `inbox switch ${ms(sw.t1 - sw.t0)} ms; ` +
          SEARCHES.map(({ term }) => `"${term}" ${ms(figures[term].total.at(-1))}`).join(', ') +
          `; "${TYPED.term}" typed key by key ${ms(figures.typed.at(-1))} ms, ${figures.typedRequests.at(-1)} list requests`,
      );
    } finally {
      await context.close();
    }
  }
  return { figures, loadavg };
}

function report(label, { figures, loadavg }) {
  const line = (name, xs, target) => {
    const first = xs[0];
    const rest = xs.length > 1 ? xs.slice(1) : xs;
    console.log(`${name.padEnd(52)} first ${ms(first)} ms, median ${ms(median(xs))} ms, later runs median ${ms(median(rest))} ms${target ? ` (goal ${target} ms)` : ''}`);
  };
  console.log(`\n${label}: ${messages} messages, ${runs} runs, ${path.relative(SOURCE_ROOT, brevant)}, load average ${loadavg.map((x) => x.toFixed(1)).join(' ')}`);
  line('first rows after the document\'s start', figures.load, 200);
  line('  the list request leaves after the document\'s start', figures.loadStart, 50);
  line('  of which the list answer', figures.loadApi);
  line('first list page after a view switch', figures.switch, 300);
  line('  of which the list answer', figures.switchApi);
  line('the sidebar\'s counts answer (after the load)', figures.counts);
  for (const { term, note } of SEARCHES) {
    const f = figures[term];
    line(`search "${term}" (${note}), last key to results`, f.total, 250);
    line('  typing pause of the search box', f.pause);
    line('  the service\'s answer', f.api);
    line('  the page after the answer', f.page);
  }
  line(`"${TYPED.term}" typed at ${TYPED.delay} ms a key, last key to results`, figures.typed, 250);
  line('  the longest gap between its keys on the page', figures.typedGap);
  line('  last key to its list request', figures.typedPause);
  line('  the service\'s answer', figures.typedApi);
  line('  the page after the answer', figures.typedPage);
  console.log(`${`  list requests the typed word sends`.padEnd(52)} ${figures.typedRequests.join(' ')} (one per run; goal 1)`);
}

try {
  // The warm-up builds the runtime and both indexes; a user who opens the
  // page right away meets it, which the first page load below shows if it is
  // still running. Wait for it so the runs measure the service at rest.
  const started = Date.now();
  while (!svc.output().includes('预热') && Date.now() - started < 180000) await new Promise((r) => setTimeout(r, 100));
  console.log(`service warm-up finished ${((Date.now() - started) / 1000).toFixed(1)} s after /health answered`);

  const quiet = await measure('as the machine is');
  let loaded = null;
  if (load > 0) {
    const stop = busy(load);
    try {
      loaded = await measure(`under load (${load} busy processes)`);
    } finally {
      stop();
    }
  }
  report('as the machine is', quiet);
  if (loaded) report(`under load (${load} busy processes)`, loaded);
} finally {
  await browser.close();
  await svc.stop();
}
