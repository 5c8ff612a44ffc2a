// Draft assist: the model suggests a subject and a body (a new mail, a reply
// to the archived message, or the user's own text polished). Nothing is
// stored by asking; the suggestion replaces the composer's text only when the
// user takes it, and the automatic save then keeps it like typed text.

import { useState } from 'preact/hooks';
import { post } from '../../api';
import { errorText, t } from '../../i18n';
import type { Template } from '../../types';
import './texts';

type Mode = 'compose' | 'reply' | 'polish';
const LANGUAGES = ['zh', 'en', 'ja', 'ko', 'fr', 'de', 'es', 'ru'];

interface Props {
  /** The archived message replied to or forwarded, when there is one. */
  artifactId: number | null;
  account: string;
  recipients: string[];
  draftText: string;
  templates: Template[];
  onUse: (subject: string, body: string) => void;
  onClose: () => void;
}

export function AssistPanel({ artifactId, account, recipients, draftText, templates, onUse, onClose }: Props) {
  const [mode, setMode] = useState<Mode>(artifactId !== null ? 'reply' : draftText.trim() ? 'polish' : 'compose');
  const [instruction, setInstruction] = useState('');
  const [tone, setTone] = useState('formal');
  const [length, setLength] = useState('medium');
  const [language, setLanguage] = useState('');
  const [templateId, setTemplateId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [answer, setAnswer] = useState<{ subject: string; body: string } | null>(null);

  async function ask(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError('');
    setAnswer(null);
    try {
      const got = await post<{ subject: string; body: string }>('/api/v2/drafts/assist', {
        mode,
        instruction,
        tone,
        length,
        language: language || null,
        artifact_id: mode === 'reply' || (mode === 'compose' && artifactId !== null) ? artifactId : null,
        account: account || null,
        draft_text: mode === 'polish' ? draftText : '',
        template_id: mode !== 'polish' && templateId ? templateId : null,
        recipients: recipients.slice(0, 20),
      });
      setAnswer(got);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const sel = (value: string, set: (v: string) => void, options: [string, string][], testid: string, label: string) => (
    <label class="inline">
      <span>{label}</span>
      <select value={value} onChange={(e) => set((e.currentTarget as HTMLSelectElement).value)} data-testid={testid}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <form class="compose-panel" onSubmit={(e) => void ask(e)} data-testid="assist-panel" aria-label={t('assist.title')}>
      <div class="compose-panel-head">
        <strong>{t('assist.title')}</strong>
        <button type="button" class="link" onClick={onClose} aria-label={t('compose.close')}>
          ✕
        </button>
      </div>
      <div class="compose-panel-row">
        {sel(
          mode,
          (v) => setMode(v as Mode),
          [
            ['compose', t('assist.compose')],
            ...(artifactId !== null ? ([['reply', t('assist.reply')]] as [string, string][]) : []),
            ...(draftText.trim() ? ([['polish', t('assist.polish')]] as [string, string][]) : []),
          ],
          'assist-mode',
          t('assist.mode'),
        )}
        {sel(tone, setTone, [['formal', t('assist.formal')], ['friendly', t('assist.friendly')], ['firm', t('assist.firm')]], 'assist-tone', t('assist.tone'))}
        {sel(length, setLength, [['short', t('assist.short')], ['medium', t('assist.medium')], ['long', t('assist.long')]], 'assist-length', t('assist.length'))}
        {sel(language, setLanguage, [['', t('assist.languageDefault')], ...LANGUAGES.map((l) => [l, t(`assist.lang.${l}`)] as [string, string])], 'assist-language', t('assist.language'))}
        {mode !== 'polish' &&
          templates.length > 0 &&
          sel(templateId, setTemplateId, [['', t('assist.noTemplate')], ...templates.map((tpl) => [tpl.id, tpl.name] as [string, string])], 'assist-template', t('assist.template'))}
      </div>
      <textarea
        rows={2}
        maxLength={2000}
        value={instruction}
        placeholder={t(mode === 'polish' ? 'assist.polishHint' : 'assist.instructionHint')}
        onInput={(e) => setInstruction((e.currentTarget as HTMLTextAreaElement).value)}
        aria-label={t('assist.instruction')}
        data-testid="assist-instruction"
      />
      <div class="compose-panel-row">
        <button type="submit" class="primary" disabled={busy} data-testid="assist-run">
          {busy ? t('assist.running') : t('assist.run')}
        </button>
        <span class="muted">{t('assist.note')}</span>
      </div>
      {/* The suggestion arrives after a while: told when it does. */}
      <div aria-live="polite">
        {error && (
          <div class="composer-error" role="alert" data-testid="assist-error">
            {error}
          </div>
        )}
        {answer && (
          <div class="assist-answer" data-testid="assist-suggestion">
            <div>
              <span class="muted">{t('compose.subject')}：</span>
              {answer.subject}
            </div>
            <pre>{answer.body}</pre>
            <div class="compose-panel-row">
              <button type="button" class="primary" onClick={() => onUse(answer.subject, answer.body)} data-testid="assist-use">
                {t('assist.use')}
              </button>
              <button type="button" onClick={() => setAnswer(null)}>
                {t('assist.discard')}
              </button>
            </div>
          </div>
        )}
      </div>
    </form>
  );
}
