// What the AI views share: the texts for the AI, classification and model
// settings failures, one failure box with its retry, and the few settings the
// message panel needs (model reachability, translation languages, the
// configured categories), each read once and kept until something changes it.

import { ApiError, get, isGone, post } from '../../api';
import { addTexts, errorText, t } from '../../i18n';
import { Signal, signal, useSignal } from '../../signal';
import { useEffect, useRef } from 'preact/hooks';
import { longDate } from '../../format';
import type { AnalysisSettings, ClassificationInfo, LlmSettings } from '../../types';
import '../../styles/ai.css';

addTexts({
  zh: {
    'message.analysisFailed': '{{message}}',
    'translation.failed': '划词翻译失败：{{reason}}',
    'selectionTranslation.failed': '划词翻译失败：{{reason}}',
    'selectionTranslation.noText': '没有可翻译的文本或选中文本过长',
    'selectionTranslation.notFound': '划词译文不存在',
    'classify.notEnabled': '分类未启用：请先在分类规则中创建分类',
    'classify.unknownCategory': '未知分类：{{category}}',
    'classify.ruleError': '分类规则文件有误：{{message}}',
    'llm.probeFailed': '{{reason}}',
    'settings.llmUrlScheme': '地址必须以 http:// 或 https:// 开头',
    'settings.llmUrlInvalid': '地址格式不正确',
    'settings.languageUnsupported': '不支持的目标语言 {{language}}，可选：{{supported}}',
    'settings.outputLanguageUnsupported': '不支持的 AI 输出语言 {{language}}，可选：{{supported}}',
    'settings.mcpToolsInvalid': '工具白名单必须是 read / light / all，或逗号分隔的已知工具名清单',
    'ai.retry': '重试',
    'ai.byModel': '{{model}} · {{date}}',
    'ai.modelDown': '模型服务当前无法连接，AI 功能会失败。',
    'ai.modelSettings': '检查模型设置',
  },
  en: {
    'message.analysisFailed': 'AI task #{{runId}} failed: {{message}}',
    'translation.failed': 'Translation failed: {{reason}}',
    'selectionTranslation.failed': 'Translation failed: {{reason}}',
    'selectionTranslation.noText': 'Nothing to translate, or the selection is too long',
    'selectionTranslation.notFound': 'That translation no longer exists',
    'classify.notEnabled': 'Classification is off: create categories in the rules first',
    'classify.unknownCategory': 'Unknown category: {{category}}',
    'classify.ruleError': 'The classification rules are broken: {{message}}',
    'llm.probeFailed': '{{reason}}',
    'settings.llmUrlScheme': 'The address must start with http:// or https://',
    'settings.llmUrlInvalid': 'The address is not valid',
    'settings.languageUnsupported': 'Unsupported target language {{language}}; choose one of {{supported}}',
    'settings.outputLanguageUnsupported': 'Unsupported AI output language {{language}}; choose one of {{supported}}',
    'settings.mcpToolsInvalid': 'The whitelist must be read, light, all, or a comma-separated list of known tools',
    'ai.retry': 'Retry',
    'ai.byModel': '{{model}} · {{date}}',
    'ai.modelDown': 'The model server cannot be reached right now; AI tasks will fail.',
    'ai.modelSettings': 'Check the model settings',
  },
});

/**
 * The text for a failure of an AI, classification or settings route. A
 * message-level refusal (no such message, nothing to translate, not in a
 * conversation) is told by the service's own reason, which says which.
 */
export function aiErrorText(err: unknown): string {
  if (err instanceof ApiError) {
    if (err.code === 'message.notFound') return err.message;
  }
  return errorText(err);
}

/** Whether trying again can help: a refusal of the message itself cannot. */
export function retryable(err: unknown): boolean {
  return !(isGone(err) || (err instanceof ApiError && (err.status === 422 || err.status === 409)));
}

export function FailureBox({ error, onRetry, testId }: { error: unknown; onRetry?: () => void; testId: string }) {
  return (
    <div class="ai-failure" role="alert" data-testid={testId}>
      <span>{aiErrorText(error)}</span>
      {onRetry && retryable(error) && (
        <button type="button" onClick={onRetry} data-testid={`${testId}-retry`}>
          {t('ai.retry')}
        </button>
      )}
    </div>
  );
}

// --- settings the panel reads, once per page -----------------------------------

interface Loaded<T> {
  value: T | null;
  loading: boolean;
}

function cached<T>(path: string) {
  const s = signal<Loaded<T>>({ value: null, loading: false });
  let started = false;
  const load = (force = false) => {
    if (started && !force) return;
    started = true;
    s.set({ value: s.get().value, loading: true });
    get<T>(path)
      .then((value) => s.set({ value, loading: false }))
      .catch(() => s.set({ value: null, loading: false }));
  };
  return {
    signal: s,
    load,
    set: (value: T) => {
      started = true;
      s.set({ value, loading: false });
    },
  };
}

const llmCache = cached<LlmSettings>('/api/v2/settings/llm');

/**
 * The model settings with whether the model answers. After a failed task the
 * page asks the service to probe again (its kept answer may be a minute old),
 * and again after a success while the page still holds the model for down.
 */
export const llmSettings = {
  ...llmCache,
  reprobe() {
    post<{ llm_available: boolean }>('/api/v2/settings/llm/probe')
      .then((r) => {
        const v = llmCache.signal.get().value;
        if (v) llmCache.set({ ...v, llm_available: r.llm_available });
        else llmCache.load(true);
      })
      .catch(() => undefined);
  },
  /** After a task: a model failure, or a success while the page thinks the model down, asks again. */
  after(err: unknown) {
    const v = llmCache.signal.get().value;
    if (err === null ? v !== null && !v.llm_available : err instanceof ApiError && err.status === 502) this.reprobe();
  },
};
export const analysisSettings = cached<AnalysisSettings>('/api/v2/settings/analysis');
export const classificationInfo = cached<ClassificationInfo>('/api/v2/classification');

/** The cached value, loaded once `wanted` (at once by default). */
export function useCached<T>(c: { signal: Signal<Loaded<T>>; load: () => void }, wanted = true): T | null {
  const v = useSignal(c.signal);
  useEffect(() => {
    if (wanted) c.load();
  }, [wanted]);
  return v.value;
}

export type TaskState<T> =
  | { state: 'idle' }
  | { state: 'running' }
  | { state: 'done'; value: T }
  | { state: 'failed'; error: unknown };

/** Keeps late answers from a message the user has already left out of the view. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  return alive;
}

export function RunMeta({ run }: { run: { model_name: string; completed_at?: string | null; created_at: string | null } }) {
  return (
    <span class="muted ai-meta">{t('ai.byModel', { model: run.model_name, date: longDate(run.completed_at ?? run.created_at) })}</span>
  );
}

