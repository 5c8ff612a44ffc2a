import { useEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { signal } from '../signal';
import { addTexts, t } from '../i18n';

addTexts({ zh: { 'toast.dismiss': '知道了' }, en: { 'toast.dismiss': 'Dismiss' } });

export interface ConfirmRequest {
  title: string;
  body: string;
  danger?: boolean;
  okLabel?: string;
  /** Which button has the focus at first; a dangerous step, or one that cannot be taken back, starts on Cancel. */
  focus?: 'ok' | 'cancel';
  extra?: ComponentChildren;
  resolve: (ok: boolean) => void;
}

export const confirmState = signal<ConfirmRequest | null>(null);
// The control that had focus when the first question was asked; taken at
// once, before the asker's re-render may disable (and so blur) it.
let opener: HTMLElement | null = null;

/**
 * Asks before a dangerous operation, saying what will happen. Resolves true
 * only when the user confirms.
 */
export function askConfirm(req: Omit<ConfirmRequest, 'resolve'>): Promise<boolean> {
  if (!confirmState.get()) opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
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

/** The controls Tab can reach inside `box`, in order. */
function tabbable(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex]')].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

export function ConfirmDialog({ req }: { req: ConfirmRequest }) {
  const boxRef = useRef<HTMLDivElement>(null);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    // Focus goes back where it was once the questions are answered: after
    // the asker's own re-render, which may have disabled that control while
    // it waited, and unless focus has gone somewhere on purpose meanwhile.
    const before = opener;
    return () => {
      window.setTimeout(() => {
        const now = document.activeElement;
        if (before?.isConnected && (now === null || now === document.body)) before.focus();
      }, 0);
    };
  }, []);
  useEffect(() => {
    // A dangerous step starts on Cancel, so a stray Enter does no harm.
    ((req.focus ?? (req.danger ? 'cancel' : 'ok')) === 'cancel' ? cancelRef : okRef).current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        req.resolve(false);
      } else if (e.key === 'Tab' && boxRef.current) {
        // The page behind is inert: Tab goes round the dialog's own controls.
        const items = tabbable(boxRef.current);
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 || at < 0 ? 0 : at + 1;
        e.preventDefault();
        items[next].focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [req]);
  return (
    <div class="overlay" role="presentation">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby="confirm-body" ref={boxRef} data-testid="confirm-dialog">
        <h2 id="confirm-title">{req.title}</h2>
        <p class="dialog-body" id="confirm-body">{req.body}</p>
        {req.extra}
        <div class="dialog-actions">
          <button type="button" ref={cancelRef} onClick={() => req.resolve(false)} data-testid="confirm-cancel">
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
  /** A way forward named beside the text (open the Outbox). */
  action?: { label: string; href: string };
  /** Stays until dismissed: what it says needs the user. */
  sticky?: boolean;
}

export const toasts = signal<Toast[]>([]);
let toastId = 0;

function dismiss(id: number): void {
  toasts.set(toasts.get().filter((x) => x.id !== id));
}

export function notify(text: string, kind: Toast['kind'] = 'info', more: Pick<Toast, 'action' | 'sticky'> = {}): void {
  toastId += 1;
  const id = toastId;
  toasts.set([...toasts.get(), { id, text, kind, ...more }]);
  if (!more.sticky) window.setTimeout(() => dismiss(id), kind === 'error' ? 8000 : 4000);
}

export function Toasts({ list }: { list: Toast[] }) {
  return (
    <div class="toasts" aria-live="polite">
      {list.map((x) => (
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'} data-testid="toast">
          <span>{x.text}</span>
          {x.action && (
            <a href={x.action.href} class="toast-action" onClick={() => dismiss(x.id)} data-testid="toast-action">
              {x.action.label}
            </a>
          )}
          {x.sticky && (
            <button type="button" class="link toast-close" aria-label={t('toast.dismiss')} title={t('toast.dismiss')} onClick={() => dismiss(x.id)} data-testid="toast-dismiss">
              ✕
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
