// Small pieces the care pages share: a loader hook, a busy button, an
// elapsed-time clock for requests without a job behind them, and sizes.

import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, t } from '../../i18n';
import { signal, useSignal } from '../../signal';
import { archiveVersion } from '../../sync';

/** Bumped after a change the other care cards show (a backup made, a pack written). */
export const careVersion = signal(0);
export function careChanged(): void {
  careVersion.set(careVersion.get() + 1);
}

/** Loads with `fn` on mount, whenever the archive or the care data changed, and on reload(). */
export function useLoad<T>(fn: () => Promise<T>): { data: T | null; error: unknown; reload: () => void } {
  const version = useSignal(archiveVersion);
  const care = useSignal(careVersion);
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [tick, setTick] = useState(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    let live = true;
    fnRef
      .current()
      .then((d) => {
        if (!live) return;
        setData(d);
        setError(null);
      })
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [version, care, tick]);
  return { data, error, reload: useCallback(() => setTick((n) => n + 1), []) };
}

/**
 * The state of one action at a time, named by `K` (which button, since when):
 * `run(what, work)` marks `what` busy, clears the last failure, and keeps what
 * `work` throws as the failure to show.
 */
export function useRunOf<K>(): {
  busy: K | null;
  failure: unknown;
  setFailure: (f: unknown) => void;
  run: (what: K, work: () => Promise<void>) => Promise<void>;
} {
  const [busy, setBusy] = useState<K | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const run = useCallback(async (what: K, work: () => Promise<void>) => {
    setBusy(() => what);
    setFailure(null);
    try {
      await work();
    } catch (err) {
      setFailure(err);
    } finally {
      setBusy(null);
    }
  }, []);
  return { busy, failure, setFailure, run };
}

/** useRunOf for a card with one action running at a time, whichever it is. */
export function useRun(): { busy: boolean; failure: unknown; setFailure: (f: unknown) => void; run: (work: () => Promise<void>) => Promise<void> } {
  const { busy, failure, setFailure, run: runOf } = useRunOf<true>();
  const run = useCallback((work: () => Promise<void>) => runOf(true, work), [runOf]);
  return { busy: busy !== null, failure, setFailure, run };
}

export function ErrorBox({ error, testid }: { error: unknown; testid?: string }) {
  if (error === null || error === undefined) return null;
  return (
    <div class="error-box" role="alert" data-testid={testid}>
      {errorText(error)}
    </div>
  );
}

export function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const h = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(h);
  }, []);
  return <span class="muted">{t('care.elapsed', { seconds: Math.max(0, Math.round((now - since) / 1000)) })}</span>;
}

export function Card({ title, children, testid, actions, wide }: { title: string; children: ComponentChildren; testid: string; actions?: ComponentChildren; wide?: boolean }) {
  return (
    <section class={`care-card${wide ? ' wide' : ''}`} data-testid={testid} aria-label={title}>
      <header class="care-card-head">
        <h2>{title}</h2>
        {actions && <div class="care-actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

/** Bytes in binary units, one decimal from KB on. */
export function bytes(n: number | null | undefined): string {
  if (n === null || n === undefined) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function count(n: number | null | undefined): string {
  if (n === null || n === undefined) return '—';
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}
