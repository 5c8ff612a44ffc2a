import { useEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { signal } from '../signal';
import { t } from '../i18n';

export interface ConfirmRequest {
  title: string;
  body: string;
  danger?: boolean;
  okLabel?: string;
  extra?: ComponentChildren;
  resolve: (ok: boolean) => void;
}

export const confirmState = signal<ConfirmRequest | null>(null);

/**
 * Asks before a dangerous operation, saying what will happen. Resolves true
 * only when the user confirms.
 */
export function askConfirm(req: Omit<ConfirmRequest, 'resolve'>): Promise<boolean> {
  return new Promise((resolve) => {
    confirmState.set({
      ...req,
      resolve: (ok) => {
        confirmState.set(null);
        resolve(ok);
      },
    });
  });
}

export function ConfirmDialog({ req }: { req: ConfirmRequest }) {
  const okRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    okRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        req.resolve(false);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [req]);
  return (
    <div class="overlay" role="presentation">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-dialog">
        <h2 id="confirm-title">{req.title}</h2>
        <p class="dialog-body">{req.body}</p>
        {req.extra}
        <div class="dialog-actions">
          <button type="button" onClick={() => req.resolve(false)} data-testid="confirm-cancel">
            {t('confirm.cancel')}
          </button>
          <button
            type="button"
            ref={okRef}
            class={req.danger ? 'danger' : 'primary'}
            onClick={() => req.resolve(true)}
            data-testid="confirm-ok"
          >
            {req.okLabel ?? t('confirm.ok')}
          </button>
        </div>
      </div>
    </div>
  );
}

export interface Toast {
  id: number;
  text: string;
  kind: 'info' | 'error';
}

export const toasts = signal<Toast[]>([]);
let toastId = 0;

export function notify(text: string, kind: Toast['kind'] = 'info'): void {
  toastId += 1;
  const id = toastId;
  toasts.set([...toasts.get(), { id, text, kind }]);
  window.setTimeout(() => toasts.set(toasts.get().filter((x) => x.id !== id)), kind === 'error' ? 8000 : 4000);
}

export function Toasts({ list }: { list: Toast[] }) {
  return (
    <div class="toasts" aria-live="polite">
      {list.map((x) => (
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'}>
          {x.text}
        </div>
      ))}
    </div>
  );
}
