// Translation of one message: the whole body paragraph by paragraph into a
// chosen language (one stored translation per language, shown from the store
// when it exists), and a passage the user selects in the body, kept per
// message so that selecting it again answers at once; a kept passage can be
// removed.

import { useEffect, useState } from 'preact/hooks';
import { del, post } from '../../api';
import { addTexts, t } from '../../i18n';
import type { AnalysisRun, MessageDetail } from '../../types';
import { aiErrorText, analysisSettings, FailureBox, llmSettings, RunMeta, TaskState, useAlive, useCached } from './common';
import { notify } from '../Dialog';

addTexts({
  zh: {
    'ai.translation': '翻译',
    'ai.translateTo': '目标语言',
    'ai.translate': '翻译全文',
    'ai.retranslate': '重新翻译',
    'ai.showTranslation': '显示译文',
    'ai.translationRunning': '正在翻译全文…',
    'ai.noTranslationNeeded': '（此段无需翻译）',
    'ai.truncated': '正文较长，只翻译了前 {{count}} 段',
    'ai.translateSelection': '翻译选中内容',
    'ai.selectHint': '在正文中选中一段文字即可翻译',
    'ai.selectionTooLong': '选中内容超过 {{max}} 字，无法翻译',
    'ai.selectionRunning': '正在翻译选中内容…',
    'ai.selections': '划词译文',
    'ai.removeSelection': '删除',
    'ai.selectionRemoved': '已删除划词译文',
  },
  en: {
    'ai.translation': 'Translation',
    'ai.translateTo': 'Into',
    'ai.translate': 'Translate the message',
    'ai.retranslate': 'Translate again',
    'ai.showTranslation': 'Show the translation',
    'ai.translationRunning': 'Translating the message…',
    'ai.noTranslationNeeded': '(needs no translation)',
    'ai.truncated': 'The body is long; only its first {{count}} {{count|paragraph|paragraphs}} were translated',
    'ai.translateSelection': 'Translate the selection',
    'ai.selectHint': 'Select a passage of the body to translate it',
    'ai.selectionTooLong': 'The selection is longer than {{max}} characters and cannot be translated',
    'ai.selectionRunning': 'Translating the selection…',
    'ai.selections': 'Translated passages',
    'ai.removeSelection': 'Remove',
    'ai.selectionRemoved': 'Translated passage removed',
  },
});

/** The most characters one translation takes, as the service counts them (code points). */
const MAX_CHARS = 12000;

interface Props {
  detail: MessageDetail;
  runs: AnalysisRun[] | null;
  onRunsChanged: () => void;
}

/**
 * The text selected in this message's body, in its frame (HTML mail) or its
 * plain-text block. Selections elsewhere on the page are not the message's.
 */
function bodySelection(): string {
  const frame = document.querySelector<HTMLIFrameElement>('[data-testid="body-frame"]');
  const inFrame = frame?.contentDocument?.getSelection()?.toString() ?? '';
  if (inFrame.trim() !== '') return inFrame;
  const sel = document.getSelection();
  const block = document.querySelector('[data-testid="body-text"]');
  if (sel && sel.rangeCount > 0 && block && block.contains(sel.anchorNode)) return sel.toString();
  return '';
}

/** Follows the selection in the page and in the body's frame (each load of the frame is a new document). */
function useBodySelection(id: number): string {
  const [text, setText] = useState('');
  useEffect(() => {
    setText('');
    const update = () => {
      const s = bodySelection();
      // Clicking a button of the panel empties the page's selection; the
      // passage picked last stays the one offered.
      if (s.trim() !== '') setText(s);
    };
    document.addEventListener('selectionchange', update);
    let frameDoc: Document | null = null;
    const attach = () => {
      const frame = document.querySelector<HTMLIFrameElement>('[data-testid="body-frame"]');
      const doc = frame?.contentDocument ?? null;
      if (doc === frameDoc) return;
      frameDoc?.removeEventListener('selectionchange', update);
      frameDoc = doc;
      frameDoc?.addEventListener('selectionchange', update);
    };
    // The frame appears after the panel and loads again when images are allowed.
    const onLoad = (e: Event) => {
      if ((e.target as HTMLElement | null)?.tagName === 'IFRAME') attach();
    };
    document.addEventListener('load', onLoad, true);
    attach();
    return () => {
      document.removeEventListener('selectionchange', update);
      document.removeEventListener('load', onLoad, true);
      frameDoc?.removeEventListener('selectionchange', update);
    };
  }, [id]);
  return text;
}

const codePoints = (s: string) => [...s].length;

export function Translation({ detail, runs, onRunsChanged }: Props) {
  const id = detail.id;
  const alive = useAlive();
  const settings = useCached(analysisSettings);
  const [language, setLanguage] = useState<string | null>(null);
  const [whole, setWhole] = useState<TaskState<AnalysisRun>>({ state: 'idle' });
  const [passage, setPassage] = useState<TaskState<AnalysisRun>>({ state: 'idle' });
  const [removed, setRemoved] = useState<number[]>([]);
  const selected = useBodySelection(id);
  const target = language ?? settings?.translation_target_language ?? null;
  const languages = settings ? Object.entries(settings.translation_languages) : [];

  async function translate(force: boolean) {
    setWhole({ state: 'running' });
    try {
      const run = await post<AnalysisRun>(`/api/v2/messages/${id}/translation`, { target_language: target, force });
      llmSettings.after(null);
      if (alive.current) setWhole({ state: 'done', value: run });
    } catch (err) {
      if (!alive.current) return;
      setWhole({ state: 'failed', error: err });
      llmSettings.after(err);
    }
  }

  async function translateSelection(text: string) {
    setPassage({ state: 'running' });
    try {
      const run = await post<AnalysisRun>(`/api/v2/messages/${id}/translation/selection`, { text, target_language: target });
      llmSettings.after(null);
      if (!alive.current) return;
      setPassage({ state: 'done', value: run });
      onRunsChanged();
    } catch (err) {
      if (!alive.current) return;
      setPassage({ state: 'failed', error: err });
      llmSettings.after(err);
    }
  }

  async function remove(run: AnalysisRun) {
    try {
      await del(`/api/v2/messages/${id}/analyses/${run.id}`);
      setRemoved((r) => [...r, run.id]);
      if (passage.state === 'done' && passage.value.id === run.id) setPassage({ state: 'idle' });
      notify(t('ai.selectionRemoved'));
      onRunsChanged();
    } catch (err) {
      notify(aiErrorText(err), 'error');
    }
  }

  // A language change shows that language's translation only once asked for.
  const changeLanguage = (code: string) => {
    setLanguage(code);
    if (whole.state !== 'running') setWhole({ state: 'idle' });
  };

  // This language's stored translation shows without a request.
  const stored = (runs ?? []).find(
    (r) => r.task_type === 'translation' && r.status === 'succeeded' && r.output?.target_language === target,
  );
  const out = whole.state === 'done' ? whole.value.output ?? {} : {};
  const paragraphs = Array.isArray(out.paragraphs) ? (out.paragraphs as unknown[]).map((p) => String(p ?? '')) : [];
  const kept = (runs ?? []).filter(
    (r) => r.task_type === 'selection_translation' && r.status === 'succeeded' && !removed.includes(r.id),
  );
  // The passage just translated first, then the earlier ones.
  const shown =
    passage.state === 'done' && !removed.includes(passage.value.id)
      ? [passage.value, ...kept.filter((r) => r.id !== passage.value.id)]
      : kept;
  const tooLong = codePoints(selected.trim()) > MAX_CHARS;

  return (
    <div class="ai-block" data-testid="ai-translation" data-state={whole.state}>
      <div class="ai-block-head">
        <h3>{t('ai.translation')}</h3>
        {whole.state === 'done' && <RunMeta run={whole.value} />}
        <span class="push-right" />
        {languages.length > 0 && (
          <label class="inline">
            <span class="muted">{t('ai.translateTo')}</span>
            <select
              value={target ?? ''}
              onChange={(e) => changeLanguage((e.currentTarget as HTMLSelectElement).value)}
              data-testid="ai-language"
            >
              {/* Each language is named in itself: marked so, it is read out in it. */}
              {languages.map(([code, label]) => (
                <option key={code} value={code} lang={code}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        )}
        <button
          type="button"
          disabled={whole.state === 'running'}
          onClick={() => {
            if (whole.state !== 'done' && stored) setWhole({ state: 'done', value: stored });
            else void translate(whole.state === 'done');
          }}
          data-testid="ai-translate"
        >
          {whole.state === 'done' ? t('ai.retranslate') : stored ? t('ai.showTranslation') : t('ai.translate')}
        </button>
      </div>
      {whole.state === 'running' && (
        <p class="ai-running" role="status">
          {t('ai.translationRunning')}
        </p>
      )}
      {whole.state === 'failed' && (
        <FailureBox error={whole.error} onRetry={() => void translate(false)} testId="ai-translation-error" />
      )}
      {whole.state === 'done' && (
        <div class="ai-translated" lang={String(out.target_language ?? '')} data-testid="ai-translation-text">
          {paragraphs.map((p, i) =>
            p.trim() === '' ? (
              <p key={i} class="muted">
                {t('ai.noTranslationNeeded')}
              </p>
            ) : (
              <p key={i}>{p}</p>
            ),
          )}
          {out.truncated === true && <p class="notice">{t('ai.truncated', { count: paragraphs.length })}</p>}
        </div>
      )}

      <div class="ai-selection">
        <button
          type="button"
          disabled={selected.trim() === '' || tooLong || passage.state === 'running'}
          // Pressing the button must not take the selection away first.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => void translateSelection(selected)}
          data-testid="ai-translate-selection"
        >
          {t('ai.translateSelection')}
        </button>
        {selected.trim() === '' ? (
          <span class="muted">{t('ai.selectHint')}</span>
        ) : tooLong ? (
          <span class="danger-text">{t('ai.selectionTooLong', { max: MAX_CHARS })}</span>
        ) : (
          <q class="ai-selected" data-testid="ai-selected">
            {selected.trim().slice(0, 80)}
            {codePoints(selected.trim()) > 80 ? '…' : ''}
          </q>
        )}
      </div>
      {passage.state === 'running' && (
        <p class="ai-running" role="status">
          {t('ai.selectionRunning')}
        </p>
      )}
      {passage.state === 'failed' && (
        <FailureBox error={passage.error} onRetry={() => void translateSelection(selected)} testId="ai-selection-error" />
      )}
      {shown.length > 0 && (
        <ul class="ai-passages" aria-label={t('ai.selections')} data-testid="ai-selections">
          {shown.map((r) => (
            <li key={r.id} data-testid="ai-selection-item">
              <div class="muted ai-source">{String(r.output?.source_text ?? '')}</div>
              <div class="ai-passage-text" lang={String(r.output?.target_language ?? '')}>
                {String(r.output?.text ?? '')}
              </div>
              <button type="button" class="link" onClick={() => void remove(r)} data-testid="ai-selection-remove">
                {t('ai.removeSelection')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
