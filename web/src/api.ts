// HTTP client of the local service. Every call goes to the page's own origin;
// writes carry the session's CSRF token, dangerous operations the exact
// confirmation phrase the route asks for. Failures become ApiError with the
// service's stable code so the interface can show its own text for it.

export interface ErrorDetail {
  code: string;
  message: string;
  params: Record<string, unknown>;
}

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly params: Record<string, unknown>;
  constructor(status: number, detail: ErrorDetail) {
    super(detail.message);
    this.status = status;
    this.code = detail.code;
    this.params = detail.params;
  }
}

/** A message that is not in the archive: never there (404), or taken out and not back (410). */
export function isGone(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 404 || err.status === 410);
}

let csrfToken: string | null = null;

export const SESSION_LOST_EVENT = 'brevant-session-lost';
export const SESSION_BACK_EVENT = 'brevant-session-back';

export function setCsrfToken(token: string | null): void {
  csrfToken = token;
}

/** The headers a write needs, for requests not made through request() (uploads with progress). */
export function writeHeaders(): Record<string, string> {
  return csrfToken ? { 'X-CSRF-Token': csrfToken } : {};
}

export function hasCsrfToken(): boolean {
  return csrfToken !== null && csrfToken !== '';
}

/** Turns any error body the service can send into one detail object. */
export function detailOf(status: number, body: unknown): ErrorDetail {
  const fallback: ErrorDetail = { code: `http.${status}`, message: `HTTP ${status}`, params: {} };
  if (!body || typeof body !== 'object') return fallback;
  const detail = (body as { detail?: unknown }).detail;
  if (typeof detail === 'string') return { ...fallback, message: detail };
  if (Array.isArray(detail)) {
    // Request-validation failures: a list of {loc, msg}.
    const msgs = detail
      .map((d) => (d && typeof d === 'object' && typeof (d as { msg?: unknown }).msg === 'string' ? (d as { msg: string }).msg : ''))
      .filter((m) => m !== '');
    return { code: 'request.validation', message: msgs.join('; ') || fallback.message, params: {} };
  }
  if (detail && typeof detail === 'object') {
    const d = detail as Partial<ErrorDetail>;
    return {
      code: typeof d.code === 'string' ? d.code : fallback.code,
      message: typeof d.message === 'string' ? d.message : fallback.message,
      params: d.params && typeof d.params === 'object' ? (d.params as Record<string, unknown>) : {},
    };
  }
  return fallback;
}

export interface RequestOptions {
  body?: unknown;
  confirm?: string;
  signal?: AbortSignal;
  query?: Record<string, string | number | boolean | null | undefined>;
  /** A refusal for want of a session is not announced (a read asked for while signing in). */
  quiet?: boolean;
  /** Finished by the browser even when the page goes away meanwhile (small bodies only). */
  keepalive?: boolean;
}

const SAFE = new Set(['GET', 'HEAD']);

export function buildUrl(path: string, query?: RequestOptions['query']): string {
  if (!query) return path;
  const sp = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue;
    sp.set(k, String(v));
  }
  const s = sp.toString();
  return s ? `${path}?${s}` : path;
}

// Reads started before the view that needs them has rendered (the first list
// page, right after sign-in, while the workbench is still being laid out),
// handed once to the first get() of the same address within a few seconds.
const early = new Map<string, { at: number; answer: Promise<unknown> }>();
const EARLY_MS = 5000;

function readKey(path: string, query?: RequestOptions['query']): string {
  const pairs = Object.entries(query ?? {})
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`)
    .sort();
  return `${path}?${pairs.join('&')}`;
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  let body: string | undefined;
  if (!SAFE.has(method)) {
    // A read started before this write may no longer hold.
    early.clear();
    if (csrfToken) headers['X-CSRF-Token'] = csrfToken;
    // The service refuses writes without a declared length; an empty string
    // makes the browser send Content-Length: 0.
    body = opts.body === undefined ? '' : JSON.stringify(opts.body);
    if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
  }
  if (opts.confirm) headers['X-Brevant-Confirm'] = opts.confirm;
  const res = await fetch(buildUrl(path, opts.query), {
    method,
    headers,
    body,
    credentials: 'same-origin',
    signal: opts.signal,
    keepalive: opts.keepalive,
  });
  return answerOf<T>(res, path, opts.quiet ?? false);
}

let signedOut = false;

/** Whether the service refused the session since the page last signed in. */
export function sessionLost(): boolean {
  return signedOut;
}

function loseSession(): void {
  signedOut = true;
  window.dispatchEvent(new Event(SESSION_LOST_EVENT));
}

/** Signed in again after the session ended: what waited for it may go on. */
export function sessionRestored(): void {
  signedOut = false;
  window.dispatchEvent(new Event(SESSION_BACK_EVENT));
}

/** An answer's JSON, or its refusal as ApiError. */
async function answerOf<T>(res: Response, path: string, quiet: boolean): Promise<T> {
  const text = await res.text();
  let parsed: unknown = null;
  if (text !== '') {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (!res.ok) {
    // A session that ended (service restarted, 12 hours passed): sign in again.
    if (res.status === 401 && path.startsWith('/api/v2/') && !quiet) {
      loseSession();
    }
    throw new ApiError(res.status, detailOf(res.status, parsed));
  }
  return parsed as T;
}

/**
 * Starts a read whose answer the next get() of the same address takes over.
 * Quiet (a refusal does not end the session) unless told otherwise: one asked
 * before signing in is refused for that reason alone.
 */
export function prefetch(path: string, query?: RequestOptions['query'], quiet = true): void {
  keepEarly(path, query, request('GET', path, { query, quiet }));
}

/**
 * Takes over a read the document itself started before this code loaded,
 * when it asked for exactly this address; otherwise asks anew.
 */
export function prefetchOrAdopt(path: string, query: RequestOptions['query'], started: { url: string; answer: Promise<Response> } | undefined): void {
  if (started && started.url === buildUrl(path, query)) keepEarly(path, query, started.answer.then((res) => answerOf(res, path, true)));
  else prefetch(path, query);
}

function keepEarly(path: string, query: RequestOptions['query'], answer: Promise<unknown>): void {
  // Nobody may ask for it (the user moved on): its failure is not an error.
  answer.catch(() => undefined);
  early.set(readKey(path, query), { at: Date.now(), answer });
}

/** Drops reads asked for early that nobody took (signing in failed: they were refused). */
export function forgetPrefetched(): void {
  early.clear();
}

export function get<T>(path: string, query?: RequestOptions['query'], signal?: AbortSignal): Promise<T> {
  if (early.size > 0) {
    const key = readKey(path, query);
    const hit = early.get(key);
    early.delete(key);
    if (hit && Date.now() - hit.at < EARLY_MS) return hit.answer as Promise<T>;
  }
  return request<T>('GET', path, { query, signal });
}

/** A text answer (not JSON), failures as ApiError like every other call. */
export async function getText(path: string, query?: RequestOptions['query']): Promise<string> {
  const res = await fetch(buildUrl(path, query), { credentials: 'same-origin' });
  const text = await res.text();
  if (!res.ok) {
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
    throw new ApiError(res.status, detailOf(res.status, parsed));
  }
  return text;
}

export const post = <T>(path: string, body?: unknown, confirm?: string) => request<T>('POST', path, { body, confirm });
export const patch = <T>(path: string, body: unknown) => request<T>('PATCH', path, { body });
export const put = <T>(path: string, body: unknown) => request<T>('PUT', path, { body });
export const del = <T>(path: string, query?: RequestOptions['query'], confirm?: string) =>
  request<T>('DELETE', path, { query, confirm });

/** One frame of a Server-Sent Events answer: its JSON data, or null for a comment. */
export type StreamFrame = { data: Record<string, unknown> } | { comment: string };

/**
 * POSTs a write whose answer is a Server-Sent Events stream, and hands each
 * frame to `onFrame` as it arrives. An error answer before the stream starts
 * throws ApiError as `request` does; aborting `signal` stops the read and
 * rejects with the AbortError. Resolves when the service ends the stream.
 */
export async function postStream(
  path: string,
  body: unknown,
  onFrame: (frame: StreamFrame) => void,
  signal?: AbortSignal,
): Promise<void> {
  early.clear();
  const headers: Record<string, string> = { Accept: 'text/event-stream', 'Content-Type': 'application/json' };
  if (csrfToken) headers['X-CSRF-Token'] = csrfToken;
  const res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin', signal });
  if (!res.ok || !res.body || !(res.headers.get('Content-Type') ?? '').startsWith('text/event-stream')) {
    const text = await res.text();
    let parsed: unknown = null;
    try {
      parsed = text === '' ? null : JSON.parse(text);
    } catch {
      parsed = null;
    }
    if (res.status === 401 && path.startsWith('/api/v2/')) {
      loseSession();
    }
    throw new ApiError(res.status, detailOf(res.status, parsed));
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  const emit = (block: string) => {
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) onFrame({ comment: line.slice(1).trim() });
      else if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
    }
    if (data.length === 0) return;
    let value: unknown;
    try {
      value = JSON.parse(data.join('\n'));
    } catch {
      return; // not ours to read; the final frame decides the outcome
    }
    if (value && typeof value === 'object') onFrame({ data: value as Record<string, unknown> });
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += value.replace(/\r\n?/g, '\n');
    for (let end = pending.indexOf('\n\n'); end >= 0; end = pending.indexOf('\n\n')) {
      emit(pending.slice(0, end));
      pending = pending.slice(end + 2);
    }
  }
  if (pending.trim() !== '') emit(pending);
}

export interface UploadOptions {
  /** Other form fields sent before the file. */
  fields?: Record<string, string>;
  /** Bytes of the request body sent so far, and its total. */
  onProgress?: (sent: number, total: number) => void;
  signal?: AbortSignal;
}

/**
 * A multipart upload of one file as the form field `file`, with progress
 * (fetch cannot report an upload's progress). Errors as request(): ApiError
 * with the service's code, TypeError when the service could not be reached.
 */
export function upload<T>(path: string, file: Blob, filename: string, opts: UploadOptions = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    early.clear();
    const form = new FormData();
    for (const [k, v] of Object.entries(opts.fields ?? {})) form.append(k, v);
    form.append('file', file, filename);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Accept', 'application/json');
    if (csrfToken) xhr.setRequestHeader('X-CSRF-Token', csrfToken);
    if (opts.onProgress) {
      const report = opts.onProgress;
      xhr.upload.onprogress = (e) => report(e.loaded, e.lengthComputable ? e.total : file.size);
    }
    xhr.onload = () => {
      let parsed: unknown = null;
      try {
        parsed = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        parsed = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(parsed as T);
        return;
      }
      if (xhr.status === 401 && path.startsWith('/api/v2/')) {
        loseSession();
      }
      reject(new ApiError(xhr.status, detailOf(xhr.status, parsed)));
    };
    xhr.onerror = () => reject(new TypeError('upload failed'));
    xhr.onabort = () => reject(new DOMException('upload cancelled', 'AbortError'));
    opts.signal?.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(form);
  });
}
