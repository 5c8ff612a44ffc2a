// Sign-in: the one-time bootstrap token from the address is exchanged for the
// session cookie and removed from the address bar at once; otherwise an
// existing session or loopback trust is used; a service that requires an API
// token gets the token form.

import { ApiError, del, get, post, setCsrfToken } from './api';

interface SessionAnswer {
  authenticated: boolean;
  csrf_token: string | null;
}

export interface BootstrapInfo {
  app: string;
  version: string;
  authenticated: boolean;
  requires_token: boolean;
  features?: { mail_configured?: boolean; updates_configured?: boolean; feedback_configured?: boolean };
}

let bootstrapInfo: Promise<BootstrapInfo> | null = null;

/** What this service offers (asked once per page; a failure is asked again next time). */
export function serviceFeatures(): Promise<NonNullable<BootstrapInfo['features']>> {
  bootstrapInfo ??= get<BootstrapInfo>('/api/v1/bootstrap').catch((err) => {
    bootstrapInfo = null;
    throw err;
  });
  return bootstrapInfo.then((b) => b.features ?? {});
}

export type AuthOutcome = { ok: true } | { ok: false; needsToken: boolean; error?: unknown };

/** Removes the bootstrap token from the visible address, keeping frame=app and the hash. */
export function takeBootstrapToken(): string | null {
  const url = new URL(window.location.href);
  const token = url.searchParams.get('bootstrap');
  if (token === null) return null;
  url.searchParams.delete('bootstrap');
  window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
  return token;
}

async function exchange(body: Record<string, string>): Promise<void> {
  const answer = await post<SessionAnswer>('/api/v1/session', body);
  setCsrfToken(answer.csrf_token ?? null);
}

export async function signIn(bootstrapToken: string | null): Promise<AuthOutcome> {
  let bootstrapError: unknown;
  if (bootstrapToken) {
    try {
      await exchange({ bootstrap_token: bootstrapToken });
      return { ok: true };
    } catch (err) {
      // A used or stale token: fall back on an existing session or loopback.
      bootstrapError = err;
    }
  }
  try {
    const s = await get<SessionAnswer>('/api/v1/session');
    setCsrfToken(s.csrf_token ?? null);
    return { ok: true };
  } catch (err) {
    if (!(err instanceof ApiError) || err.status !== 401) return { ok: false, needsToken: false, error: err };
  }
  let info: BootstrapInfo;
  try {
    info = await get<BootstrapInfo>('/api/v1/bootstrap');
  } catch (err) {
    return { ok: false, needsToken: false, error: err };
  }
  // Without a configured token a 401 means a client that is not on this
  // machine; the token form is the only way in either way.
  void info;
  return { ok: false, needsToken: true, error: bootstrapError };
}

export async function signInWithToken(apiToken: string): Promise<void> {
  await exchange({ api_token: apiToken });
}

export async function signOut(): Promise<void> {
  await del('/api/v1/session').catch(() => undefined);
  setCsrfToken(null);
}
