// The AI panel of the reading pane: the message's summary, its translation
// (the whole body, or a passage the user selects), the analysis of its
// conversation with action items, and its classification with a way to
// correct it. Stored results show as soon as the message opens, read from the
// message's analyses without asking the model; the model is asked only when
// the user asks, and every request shows that it runs and how it failed.

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../../api';
import { addTexts, t } from '../../i18n';
import type { AnalysisRun, MessageDetail } from '../../types';
import { FailureBox, llmSettings, RunMeta, TaskState, useAlive, useCached } from './common';
import { Translation } from './Translation';
import { ThreadAnalysisView } from './ThreadAnalysis';
import { ClassificationChip, ClassificationOff } from './Classification';

addTexts({
  zh: {
    'ai.title': 'AI 助手',
    'ai.summary': '摘要',
    'ai.summarize': '生成摘要',
    'ai.resummarize': '重新生成',
    'ai.summaryRunning': '正在生成摘要…',
    'ai.runStillRunning': '上次的请求仍在进行，稍后自动刷新',
    'ai.lastFailed': '上次生成失败（#{{runId}}）：{{error}}',
    'ai.collapse': '收起',
    'ai.expand': '打开 AI 助手',
  },
  en: {
    'ai.title': 'AI assistant',
    'ai.summary': 'Summary',
    'ai.summarize': 'Summarize',
    'ai.resummarize': 'Regenerate',
    'ai.summaryRunning': 'Writing the summary…',
    'ai.runStillRunning': 'An earlier request is still running; this refreshes by itself',
    'ai.lastFailed': 'The last attempt failed (#{{runId}}): {{error}}',
    'ai.collapse': 'Fold',
    'ai.expand': 'Open the AI assistant',
  },
});

interface Props {
  detail: MessageDetail;
  account: string | null;
}

const POLL_MS = 3000;
// The panel is a one-line bar above the body until the user opens it; opened,
// it stays open from message to message until folded again or the page reloads.
let openNow = false;

export function AiPanel({ detail, account }: Props) {
  const id = detail.id;
  const alive = useAlive();
  const [folded, setFolded] = useState(!openNow);
  // The model's reachability is asked for when the panel opens: the service
  // finds it out with a call to the model, which a folded bar does not need.
  const llm = useCached(llmSettings, !folded);
  const [runs, setRuns] = useState<AnalysisRun[] | null>(null);
  const [summary, setSummary] = useState<TaskState<AnalysisRun>>({ state: 'idle' });
  const [pending, setPending] = useState(false);
  // The newest attempt failed and none ever succeeded: said before the user tries again.
  const [lastFailed, setLastFailed] = useState<AnalysisRun | null>(null);
  const fold = (next: boolean) => {
    setFolded(next);
    openNow = !next;
  };

  // The stored runs: the newest summary shows at once; one still running
  // (asked for elsewhere, or before the user left this message) is waited for.
  const loadRuns = () =>
    get<{ items: AnalysisRun[] }>(`/api/v2/messages/${id}/analyses`)
      .then((a) => {
        if (!alive.current) return;
        setRuns(a.items);
        const own = a.items.filter((r) => r.task_type === 'summary');
        const done = own.find((r) => r.status === 'succeeded');
        setPending(own.length > 0 && own[0].status === 'running');
        setLastFailed(!done && own.length > 0 && own[0].status === 'failed' ? own[0] : null);
        // A request of this page, running or failed, says more than the store.
        if (done) setSummary((s) => (s.state === 'running' || s.state === 'failed' ? s : { state: 'done', value: done }));
      })
      .catch(() => alive.current && setRuns([]));

  useEffect(() => {
    void loadRuns();
  }, [id]);

  useEffect(() => {
    if (!pending) return;
    const h = window.setTimeout(() => void loadRuns(), POLL_MS);
    return () => window.clearTimeout(h);
  }, [pending, runs]);

  async function summarize(force: boolean) {
    setSummary({ state: 'running' });
    try {
      const run = await post<AnalysisRun>(`/api/v2/messages/${id}/summary`, { force });
      llmSettings.after(null);
      if (alive.current) setSummary({ state: 'done', value: run });
    } catch (err) {
      if (!alive.current) return;
      setSummary({ state: 'failed', error: err });
      llmSettings.after(err);
    }
  }

  const summaryText = summary.state === 'done' ? String(summary.value.output?.summary ?? '') : '';
  return (
    <section class={`ai-panel${folded ? ' folded' : ''}`} aria-label={t('ai.title')} data-testid="ai-panel" data-folded={folded ? 'true' : 'false'}>
      <header class="ai-head">
        <h2>{t('ai.title')}</h2>
        <ClassificationChip detail={detail} />
        <button type="button" class="link" aria-expanded={!folded} onClick={() => fold(!folded)} data-testid="ai-fold">
          {folded ? t('ai.expand') : t('ai.collapse')}
        </button>
      </header>
      {!folded && (
        <>
          <ClassificationOff />
          {llm && !llm.llm_available && (
            <div class="notice ai-model-down" data-testid="ai-model-down">
              {t('ai.modelDown')}{' '}
              <a href="#/settings" data-testid="ai-model-settings">
                {t('ai.modelSettings')}
              </a>
            </div>
          )}

          <div class="ai-block" data-testid="ai-summary" data-state={summary.state}>
            <div class="ai-block-head">
              <h3>{t('ai.summary')}</h3>
              {summary.state === 'done' && <RunMeta run={summary.value} />}
              <button
                type="button"
                class="push-right"
                disabled={summary.state === 'running'}
                onClick={() => void summarize(summary.state === 'done')}
                data-testid="ai-summarize"
              >
                {summary.state === 'done' ? t('ai.resummarize') : t('ai.summarize')}
              </button>
            </div>
            {/* The summary arrives after a while: told when it does. */}
            <div aria-live="polite">
              {summary.state === 'running' && (
                <p class="ai-running" role="status">
                  {t('ai.summaryRunning')}
                </p>
              )}
              {pending && summary.state !== 'running' && <p class="muted">{t('ai.runStillRunning')}</p>}
              {lastFailed && summary.state === 'idle' && (
                <p class="muted" data-testid="ai-summary-last-failed">
                  {t('ai.lastFailed', { runId: lastFailed.id, error: lastFailed.error ?? '' })}
                </p>
              )}
              {summary.state === 'done' && (
                <p class="ai-text" data-testid="ai-summary-text">
                  {summaryText}
                </p>
              )}
              {summary.state === 'failed' && (
                <FailureBox error={summary.error} onRetry={() => void summarize(false)} testId="ai-summary-error" />
              )}
            </div>
          </div>

          <Translation detail={detail} runs={runs} onRunsChanged={() => void loadRuns()} />
          <ThreadAnalysisView id={id} account={account} />
        </>
      )}
    </section>
  );
}
