// The undo offer for the last change: a bar with its button for a few
// seconds, until the next change replaces it, the user dismisses it or goes
// to another view, or the page's language changes; "z" presses it from the
// keyboard.

import { useEffect } from 'preact/hooks';
import { onLangChange, t } from '../i18n';
import { useSignal } from '../signal';
import { dropUndo, runUndo, undoState } from './mailActions';
import '../styles/views.css';

const OFFER_MS = 8000;

// Another view, or the other language: the offer belongs to what was on screen.
window.addEventListener('hashchange', dropUndo);
onLangChange(dropUndo);

export function UndoBar({ keyboard }: { keyboard: boolean }) {
  const entry = useSignal(undoState);
  useEffect(() => {
    if (!entry) return;
    const h = window.setTimeout(() => {
      if (undoState.get()?.seq === entry.seq) undoState.set(null);
    }, OFFER_MS);
    return () => window.clearTimeout(h);
  }, [entry?.seq]);
  useEffect(() => {
    if (!keyboard || !entry) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || e.key !== 'z') return;
      const tag = (e.target as HTMLElement | null)?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      e.preventDefault();
      void runUndo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keyboard, entry?.seq]);
  if (!entry) return null;
  return (
    <div class="undo-bar" role="status" data-testid="undo-bar">
      <span>{entry.text}</span>
      <button type="button" class="link" onClick={() => void runUndo()} data-testid="undo">
        {t('undo.action')}
      </button>
      <button type="button" class="link" aria-label={t('undo.dismiss')} onClick={() => undoState.set(null)}>
        ✕
      </button>
    </div>
  );
}
