// What the page asks the service for as it opens. This module is the first
// the entry imports, so its requests leave while the rest of the bundle is
// still being evaluated, not after it.

import { forgetPrefetched, prefetch, prefetchOrAdopt } from './api';
import { AuthOutcome, signIn, takeBootstrapToken } from './auth';
import { isMailboxView, listQuery, parseHash } from './router';

/** Rows in one page of the message list. */
export const PAGE_SIZE = 50;

/**
 * Asks for a view's first page before the list is on screen to ask itself;
 * `signedIn`: a refusal then means the session ended, as for the list's own.
 */
export function prefetchFirstPage(query: Record<string, string>, signedIn = false): void {
  prefetch('/api/v2/messages', { ...query, limit: PAGE_SIZE, cursor: null }, !signedIn);
}

// The first page the document's own script asked for before this code
// arrived (index.html), when it did.
const startedEarly = (window as { __brevantFirstPage?: { url: string; answer: Promise<Response> } }).__brevantFirstPage;

// A deep link or an account scope in the address makes its own requests.
function askFirstPage(): void {
  const route = parseHash(window.location.hash);
  if (isMailboxView(route.view) && route.id === null && route.acct === null) {
    prefetchOrAdopt('/api/v2/messages', { ...listQuery(route.view, false, '', null), limit: PAGE_SIZE, cursor: null }, startedEarly);
  }
}

// Taken before anything renders, so the token never stays in the address bar.
const bootstrapToken = takeBootstrapToken();
// An existing session or loopback trust answers the list as it answers the
// session check, so both go at once; a bootstrap token must first become the
// session cookie the list needs.
if (bootstrapToken === null) askFirstPage();

/** Signing in, started with the script rather than after the first paint. */
export const opening: Promise<AuthOutcome> = signIn(bootstrapToken).then((o) => {
  if (!o.ok) forgetPrefetched();
  else if (bootstrapToken !== null) askFirstPage();
  return o;
});
