// The analysis of the message's conversation: what it is about, what was
// decided and is still open, the next step, what we have to do (with owner
// and date where the mail says them) and what the other side promised. The
// stored analysis of the conversation as it stands now shows without asking
// the model; a conversation that gained a message since has none until asked.

import { useEffect, useState } from 'preact/hooks';
import { get, request } from '../../api';
import { addTexts, t } from '../../i18n';
import type { ActionItem, AnalysisRun, ThreadAnalysis } from '../../types';
import { FailureBox, llmSettings, RunMeta, TaskState, useAlive } from './common';

addTexts({
  zh: {
    'ai.thread': '会话分析',
    'ai.analyze': '分析会话',
    'ai.reanalyze': '重新分析',
    'ai.threadRunning': '正在分析会话…',
    'ai.threadMembers': '共分析 {{count}} 封邮件',
    'ai.nextAction': '下一步：',
    'ai.decisions': '已达成',
    'ai.openItems': '待解决',
    'ai.actions': '我方待办',
    'ai.commitments': '对方承诺',
    'ai.due': '截止 {{due}}',
    'ai.noActions': '没有需要我方做的事',
  },
  en: {
    'ai.thread': 'Conversation analysis',
    'ai.analyze': 'Analyse the conversation',
    'ai.reanalyze': 'Analyse again',
    'ai.threadRunning': 'Analysing the conversation…',
    'ai.threadMembers': '{{count}} {{count|message|messages}} analysed',
    'ai.nextAction': 'Next step: ',
    'ai.decisions': 'Decided',
    'ai.openItems': 'Open',
    'ai.actions': 'Our action items',
    'ai.commitments': 'Promised by the other side',
    'ai.due': 'due {{due}}',
    'ai.noActions': 'Nothing for us to do',
  },
});

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map((x) => String(x ?? '')).filter((x) => x.trim() !== '') : []);
const items = (v: unknown): ActionItem[] =>
  Array.isArray(v)
    ? v
        .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && typeof (x as { what?: unknown }).what === 'string')
        .map((x) => ({
          what: String(x.what),
          who: typeof x.who === 'string' ? x.who : undefined,
          due: typeof x.due === 'string' ? x.due : undefined,
        }))
    : [];

/** The analysis in one shape, from the stored read (GET) or a fresh run (POST). */
function fromRun(run: AnalysisRun): ThreadAnalysis {
  const o = run.output ?? {};
  return {
    run_id: run.id,
    summary: String(o.summary ?? ''),
    decisions: texts(o.decisions),
    open_items: texts(o.open_items),
    next_action: String(o.next_action ?? ''),
    actions: items(o.actions),
    commitments: items(o.commitments),
    member_ids: Array.isArray(o.member_ids) ? (o.member_ids as number[]) : [],
    model_name: run.model_name,
    prompt_version: run.prompt_version,
    created_at: run.completed_at ?? run.created_at,
  };
}

function List({ title, values, testId }: { title: string; values: string[]; testId: string }) {
  if (values.length === 0) return null;
  return (
    <div class="ai-list" data-testid={testId}>
      <h4>{title}</h4>
      <ul>
        {values.map((v, i) => (
          <li key={i}>{v}</li>
        ))}
      </ul>
    </div>
  );
}

export function ThreadAnalysisView({ id, account }: { id: number; account: string | null }) {
  const alive = useAlive();
  const [task, setTask] = useState<TaskState<ThreadAnalysis>>({ state: 'idle' });
  const query = { account: account ?? undefined };

  useEffect(() => {
    get<{ available: boolean; thread_summary?: ThreadAnalysis }>(`/api/v2/messages/${id}/thread-summary`, query)
      .then((a) => {
        if (!alive.current || !a.available || !a.thread_summary) return;
        const value = { ...a.thread_summary, actions: items(a.thread_summary.actions), commitments: items(a.thread_summary.commitments) };
        setTask((s) => (s.state === 'running' ? s : { state: 'done', value }));
      })
      .catch(() => undefined);
  }, [id, account]);

  async function analyze(force: boolean) {
    setTask({ state: 'running' });
    try {
      const run = await request<AnalysisRun>('POST', `/api/v2/messages/${id}/thread-summary`, { body: { force }, query });
      llmSettings.after(null);
      if (alive.current) setTask({ state: 'done', value: fromRun(run) });
    } catch (err) {
      if (!alive.current) return;
      setTask({ state: 'failed', error: err });
      llmSettings.after(err);
    }
  }

  const a = task.state === 'done' ? task.value : null;
  return (
    <div class="ai-block" data-testid="ai-thread" data-state={task.state}>
      <div class="ai-block-head">
        <h3>{t('ai.thread')}</h3>
        {a && <RunMeta run={{ model_name: a.model_name, created_at: a.created_at }} />}
        <button
          type="button"
          class="push-right"
          disabled={task.state === 'running'}
          onClick={() => void analyze(task.state === 'done')}
          data-testid="ai-analyze"
        >
          {a ? t('ai.reanalyze') : t('ai.analyze')}
        </button>
      </div>
      {task.state === 'running' && (
        <p class="ai-running" role="status">
          {t('ai.threadRunning')}
        </p>
      )}
      {task.state === 'failed' && <FailureBox error={task.error} onRetry={() => void analyze(false)} testId="ai-thread-error" />}
      {a && (
        <div class="ai-thread" data-testid="ai-thread-result">
          {a.summary && (
            <p class="ai-text" data-testid="ai-thread-summary">
              {a.summary}
            </p>
          )}
          {a.member_ids.length > 0 && <p class="muted">{t('ai.threadMembers', { count: a.member_ids.length })}</p>}
          {a.next_action && (
            <p class="ai-next" data-testid="ai-next-action">
              <strong>{t('ai.nextAction')}</strong>
              {a.next_action}
            </p>
          )}
          <div class="ai-list" data-testid="ai-actions">
            <h4>{t('ai.actions')}</h4>
            {a.actions.length === 0 ? (
              <p class="muted">{t('ai.noActions')}</p>
            ) : (
              <ul class="ai-actions">
                {a.actions.map((x, i) => (
                  <li key={i} data-testid="ai-action">
                    <span class="ai-what">{x.what}</span>
                    {x.who && <span class="ai-tag">{x.who}</span>}
                    {x.due && <span class="ai-tag ai-due">{t('ai.due', { due: x.due })}</span>}
                  </li>
                ))}
              </ul>
            )}
          </div>
          {a.commitments.length > 0 && (
            <div class="ai-list" data-testid="ai-commitments">
              <h4>{t('ai.commitments')}</h4>
              <ul>
                {a.commitments.map((x, i) => (
                  <li key={i}>
                    {x.who && <span class="ai-tag">{x.who}</span>} {x.what}
                  </li>
                ))}
              </ul>
            </div>
          )}
          <List title={t('ai.decisions')} values={a.decisions} testId="ai-decisions" />
          <List title={t('ai.openItems')} values={a.open_items} testId="ai-open-items" />
        </div>
      )}
    </div>
  );
}
