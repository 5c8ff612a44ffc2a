// Views the first list page does not need, loaded as chunks of their own:
// the page's opening bundle stays small, so the first rows come sooner. Each
// is fetched when first shown, or once the page is idle after opening, so a
// later switch finds it at hand.

import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';

export interface Lazy<P> {
  (props: P): preact.JSX.Element;
  /** Starts loading without showing it. */
  preload: () => Promise<unknown>;
}

export function lazy<P extends object>(load: () => Promise<ComponentType<P>>): Lazy<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = () => {
    loading ??= load().then((c) => (loaded = c), (err) => {
      // A failed fetch (the service restarted) is tried again next time.
      loading = null;
      throw err;
    });
    return loading;
  };
  const View = (props: P) => {
    const [Loaded, setLoaded] = useState<ComponentType<P> | null>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (Loaded) return;
      let live = true;
      start().then(
        (c) => live && setLoaded(() => c),
        () => live && setFailed(true),
      );
      return () => {
        live = false;
      };
    }, []);
    if (Loaded) return <Loaded {...props} />;
    return failed ? <div class="error-box" role="alert">{t('error.network')}</div> : <div class="muted lazy-loading">{t('list.loading')}</div>;
  };
  View.preload = start;
  return View;
}

/** Loads every view of `views` once the page has nothing else to do. */
export function preloadWhenIdle(views: { preload: () => Promise<unknown> }[]): void {
  const run = () => {
    for (const v of views) v.preload().catch(() => undefined);
  };
  const idle = (window as unknown as { requestIdleCallback?: (fn: () => void, o?: { timeout: number }) => void }).requestIdleCallback;
  if (idle) idle(run, { timeout: 3000 });
  else window.setTimeout(run, 1500);
}
