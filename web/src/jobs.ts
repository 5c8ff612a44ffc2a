// Long work that outlives the view that started it.
//
// Background jobs of the service (re-derivation, enrichment) are polled by
// id; the id is kept in local storage so that a reload, or coming back to the
// page later, finds the job again from the service's job route. An id the
// service no longer knows (a newer job replaced it, or the service restarted)
// is forgotten quietly.
//
// Long requests that the service answers only when done (a backup, a
// cold-archive export or import) have no job route. While one is in flight it
// is shown with its elapsed time; a reload cannot take the answer over, so a
// marker with its start time is kept and, after the reload, the result is
// looked for where the service lists it (the backups, the packs).

import { ApiError, detailOf, get, post, writeHeaders } from './api';
import { signal } from './signal';

export type JobKind = 'reparse' | 'enrich';

export interface JobPayload {
  job_id: string;
  status: string;
  total?: number;
  processed?: number;
  updated?: number;
  completed?: number;
  failed?: number;
  error?: string | null;
  result?: Record<string, unknown> | null;
}

interface JobRoutes {
  start: string;
  poll: (id: string) => string;
  body?: unknown;
}

const ROUTES: Record<JobKind, JobRoutes> = {
  reparse: { start: '/api/v2/archive/reparse', poll: (id) => `/api/v2/archive/reparse/jobs/${encodeURIComponent(id)}` },
  enrich: {
    start: '/api/v2/enrich',
    poll: (id) => `/api/v2/enrich/jobs/${encodeURIComponent(id)}`,
    body: { limit: 50, force: false },
  },
};

export interface JobState {
  kind: JobKind;
  payload: JobPayload;
  /** Set when the job was found again after a reload rather than started here. */
  resumed: boolean;
}

export const jobs = signal<Partial<Record<JobKind, JobState>>>({});
export const jobErrors = signal<Partial<Record<JobKind, unknown>>>({});

const STORE = 'brevant.jobs';
const POLL_MS = 1000;

function stored(): Record<string, string> {
  try {
    const raw = JSON.parse(localStorage.getItem(STORE) ?? '{}');
    return raw && typeof raw === 'object' ? (raw as Record<string, string>) : {};
  } catch {
    return {};
  }
}

export function rememberJob(kind: string, id: string | null): void {
  const all = stored();
  if (id === null) delete all[kind];
  else all[kind] = id;
  try {
    localStorage.setItem(STORE, JSON.stringify(all));
  } catch {
    /* storage may be disabled: the job is then found only while the page stays */
  }
}

export function rememberedJob(kind: string): string | null {
  const id = stored()[kind];
  return typeof id === 'string' && /^[0-9a-f]{16}$/.test(id) ? id : null;
}

function setJob(kind: JobKind, state: JobState | null): void {
  const next = { ...jobs.get() };
  if (state) next[kind] = state;
  else delete next[kind];
  jobs.set(next);
}

function setError(kind: JobKind, err: unknown): void {
  jobErrors.set({ ...jobErrors.get(), [kind]: err ?? undefined });
}

const following = new Set<JobKind>();
const finishedListeners = new Set<(kind: JobKind, payload: JobPayload) => void>();

/** Called once per job that leaves "running" while the page watches it. */
export function onJobFinished(fn: (kind: JobKind, payload: JobPayload) => void): () => void {
  finishedListeners.add(fn);
  return () => finishedListeners.delete(fn);
}

async function follow(kind: JobKind, id: string, resumed: boolean): Promise<void> {
  if (following.has(kind)) return;
  following.add(kind);
  try {
    for (;;) {
      let payload: JobPayload;
      try {
        payload = await get<JobPayload>(ROUTES[kind].poll(id));
      } catch (err) {
        if (err instanceof ApiError) {
          // Forgotten by the service: nothing left to show for it.
          if (err.status === 404) {
            rememberJob(kind, null);
            if (resumed) setJob(kind, null);
            else setError(kind, err);
            return;
          }
          setError(kind, err);
          return;
        }
        // The service may be restarting: try again.
        await new Promise((r) => window.setTimeout(r, POLL_MS * 2));
        continue;
      }
      setJob(kind, { kind, payload, resumed });
      if (payload.status !== 'running') {
        for (const fn of finishedListeners) fn(kind, payload);
        return;
      }
      await new Promise((r) => window.setTimeout(r, POLL_MS));
    }
  } finally {
    following.delete(kind);
  }
}

/** Stops showing a finished job; a reload no longer looks for it. */
export function dismissJob(kind: JobKind): void {
  rememberJob(kind, null);
  setJob(kind, null);
  setError(kind, null);
}

export async function startJob(kind: JobKind): Promise<void> {
  setError(kind, null);
  try {
    const payload = await post<JobPayload>(ROUTES[kind].start, ROUTES[kind].body);
    rememberJob(kind, payload.job_id);
    setJob(kind, { kind, payload, resumed: false });
    void follow(kind, payload.job_id, false);
  } catch (err) {
    setError(kind, err);
  }
}

let resumedOnce = false;

/** Finds the jobs this browser started before a reload; once per page load. */
export function resumeJobs(): void {
  if (resumedOnce) return;
  resumedOnce = true;
  for (const kind of Object.keys(ROUTES) as JobKind[]) {
    const id = rememberedJob(kind);
    if (id) void follow(kind, id, true);
  }
  resumePending();
}

// ---- long requests ----

export type PendingKind = 'backup' | 'export' | 'import' | 'restore';

export interface Pending {
  kind: PendingKind;
  startedAt: number;
  /** Upload progress (0 to 1) while the request body is being sent, else null. */
  sent: number | null;
  /** True for a marker left by an earlier page, whose answer this page never gets. */
  orphan: boolean;
  /** For an orphan: what was found where the service lists results. */
  found: string | null;
}

export const pending = signal<Partial<Record<PendingKind, Pending>>>({});
const PENDING_STORE = 'brevant.pending';
/** How long after a reload the result of an earlier request is looked for. */
const FIND_AGAIN_MS = 15 * 60 * 1000;

function storedPending(): Record<string, number> {
  try {
    const raw = JSON.parse(localStorage.getItem(PENDING_STORE) ?? '{}');
    return raw && typeof raw === 'object' ? (raw as Record<string, number>) : {};
  } catch {
    return {};
  }
}

function storePending(kind: PendingKind, startedAt: number | null): void {
  const all = storedPending();
  if (startedAt === null) delete all[kind];
  else all[kind] = startedAt;
  try {
    localStorage.setItem(PENDING_STORE, JSON.stringify(all));
  } catch {
    /* storage may be disabled */
  }
}

function setPending(kind: PendingKind, p: Pending | null): void {
  const next = { ...pending.get() };
  if (p) next[kind] = p;
  else delete next[kind];
  pending.set(next);
}

export function dismissPending(kind: PendingKind): void {
  storePending(kind, null);
  setPending(kind, null);
}

// An upload is cut off by leaving the page; the browser asks first.
let uploads = 0;
function beforeUnload(e: BeforeUnloadEvent): void {
  e.preventDefault();
  e.returnValue = '';
}

// Leaving the page aborts its requests, and their failures still reach the
// page's code: a request cut off that way keeps its marker for the next page.
let leaving = false;
window.addEventListener('pagehide', () => {
  leaving = true;
});
window.addEventListener('pageshow', () => {
  leaving = false;
});

/**
 * Runs one long request, shown as pending until it answers. A request still
 * in flight when the page goes leaves its marker behind for the next page.
 */
export async function runLong<T>(kind: PendingKind, work: (progress: (sent: number) => void) => Promise<T>): Promise<T> {
  const startedAt = Date.now();
  storePending(kind, startedAt);
  setPending(kind, { kind, startedAt, sent: null, orphan: false, found: null });
  try {
    return await work((sent) => {
      const cur = pending.get()[kind];
      if (cur && !cur.orphan) setPending(kind, { ...cur, sent });
    });
  } finally {
    if (!leaving) {
      storePending(kind, null);
      setPending(kind, null);
    }
  }
}

/** POSTs a multipart form with upload progress; errors as ApiError like every other call. */
export function uploadForm<T>(path: string, form: FormData, onProgress: (sent: number) => void): Promise<T> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    for (const [k, v] of Object.entries(writeHeaders())) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    const release = () => {
      uploads -= 1;
      if (uploads === 0) window.removeEventListener('beforeunload', beforeUnload);
    };
    xhr.upload.onload = () => onProgress(1);
    xhr.onload = () => {
      release();
      let body: unknown = null;
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        body = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body as T);
      else reject(new ApiError(xhr.status, detailOf(xhr.status, body)));
    };
    xhr.onerror = () => {
      release();
      reject(new TypeError('network'));
    };
    if (uploads === 0) window.addEventListener('beforeunload', beforeUnload);
    uploads += 1;
    xhr.send(form);
  });
}

// Where the result of an orphaned request shows up, if it finished: a backup
// or pack created at or after the request's start. An import leaves nothing
// to list; it is reported as unknown.
async function lookFor(kind: PendingKind, startedAt: number): Promise<string | null> {
  const after = (iso: string | null | undefined) => !!iso && Date.parse(iso) >= startedAt - 2000;
  if (kind === 'backup') {
    const list = await get<{ items: { id: string; created_at: string }[] }>('/api/v2/backups');
    return list.items.find((b) => after(b.created_at))?.id ?? null;
  }
  if (kind === 'export') {
    const list = await get<{ items: { pack_name: string; created_at: string | null; modified_at: string }[] }>('/api/v2/cold-archive/packs');
    return list.items.find((p) => after(p.created_at ?? p.modified_at))?.pack_name ?? null;
  }
  return null;
}

function resumePending(): void {
  for (const [kind, startedAt] of Object.entries(storedPending()) as [PendingKind, number][]) {
    if (typeof startedAt !== 'number') continue;
    if (Date.now() - startedAt > FIND_AGAIN_MS) {
      storePending(kind, null);
      continue;
    }
    setPending(kind, { kind, startedAt, sent: null, orphan: true, found: null });
    // An import or a restore leaves nothing to list: the marker stays until dismissed.
    if (kind === 'import' || kind === 'restore') continue;
    void (async () => {
      while (Date.now() - startedAt < FIND_AGAIN_MS) {
        const cur = pending.get()[kind];
        if (!cur || !cur.orphan) return;
        try {
          const found = await lookFor(kind, startedAt);
          if (found) {
            storePending(kind, null);
            setPending(kind, { ...cur, found });
            for (const fn of foundListeners) fn(kind);
            return;
          }
        } catch {
          /* try again */
        }
        await new Promise((r) => window.setTimeout(r, 2000));
      }
      dismissPending(kind);
    })();
  }
}

const foundListeners = new Set<(kind: PendingKind) => void>();
/** Called when the result of a request from before a reload shows up in its listing. */
export function onPendingFound(fn: (kind: PendingKind) => void): () => void {
  foundListeners.add(fn);
  return () => foundListeners.delete(fn);
}
