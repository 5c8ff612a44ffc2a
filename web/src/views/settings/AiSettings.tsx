// The AI sections of the settings page: the model server (with a probe that
// says whether it answers, and why not), the AI pipeline switches and
// languages, and the agent tools: their whitelist, how an agent starts them,
// and the skill file an agent reads, shown and downloaded as the service
// renders it for the saved whitelist.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, buildUrl, get, getText, post, put } from '../../api';
import { addTexts, t } from '../../i18n';
import type { AnalysisSettings, LlmSettings, McpSettings } from '../../types';
import { addSettingsSection } from '../Settings';
import { notify } from '../Dialog';
import { aiErrorText, analysisSettings, llmSettings } from '../ai/common';

addTexts({
  zh: {
    'aiset.model': '模型服务',
    'aiset.analysis': 'AI 分析',
    'aiset.agent': 'Agent 接入',
    'aiset.loading': '正在读取…',
    'aiset.save': '保存',
    'aiset.saving': '正在保存…',
    'aiset.saved': '已保存',
    'aiset.baseUrl': '地址（OpenAI 兼容根路径，通常以 /v1 结尾）',
    'aiset.modelName': '模型名称',
    'aiset.apiKey': 'API Key',
    'aiset.apiKeySet': '已保存密钥（留空则保持不变）',
    'aiset.apiKeyNone': '未设置（本地服务通常不需要）',
    'aiset.keyNotCarried': '已保存的密钥不会发给新的地址；新服务需要密钥时请在此填写。',
    'aiset.timeout': '超时（秒）',
    'aiset.maxConcurrent': '最大并发请求',
    'aiset.available': '模型服务可连接',
    'aiset.unavailable': '模型服务无法连接',
    'aiset.chat': '对话',
    'aiset.embeddings': '向量',
    'aiset.embedModel': '向量模型：{{model}}',
    'aiset.probe': '重新检测',
    'aiset.probing': '正在检测…',
    'aiset.probeSaving': '正在检测并保存…',
    'aiset.probeFailed': '检测未通过，未保存：{{reason}}',
    'aiset.saveWithoutProbe': '跳过检测直接保存',
    'aiset.autoSummary': '同步后自动为重要邮件生成摘要',
    'aiset.minImportance': '自动摘要的最低重要度（1–5）',
    'aiset.threadSummary': '同步后自动分析会话',
    'aiset.threadSingle': '只有一封邮件的会话也分析',
    'aiset.classifyContext': '分类时参考同一会话的已有分类',
    'aiset.fewShot': '分类时参考我的更正作为示例',
    'aiset.assistant': '启用写信助手',
    'aiset.targetLanguage': '默认翻译目标语言',
    'aiset.outputLanguage': 'AI 输出语言',
    'aiset.whitelist': '工具白名单',
    'aiset.preset.read': '只读（{{count}} 个工具）',
    'aiset.preset.light': '只读 + 本地状态与同步（{{count}} 个工具）',
    'aiset.preset.all': '全部工具（{{count}} 个，含发送与移动）',
    'aiset.custom': '自定义清单（逗号分隔的工具名）',
    'aiset.toolCount': '当前允许 {{count}} 个工具',
    'aiset.knownTools': '可用的工具名：{{names}}',
    'aiset.autoSpawn': '服务未运行时由 agent 自动拉起',
    'aiset.noServer': '此版本不含 Agent 工具服务；这里的设置供另行安装的工具服务使用。',
    'aiset.launch': 'agent 启动命令',
    'aiset.claude': '在 Claude Code 中注册：',
    'aiset.copy': '复制',
    'aiset.copied': '已复制',
    'aiset.skill': '技能文件 SKILL.md',
    'aiset.skillHint': '按已保存的白名单生成；放入 agent 的技能目录即可。',
    'aiset.download': '下载 SKILL.md',
    'aiset.restartNote': '正在运行的工具服务会在下次启动时使用新设置。',
  },
  en: {
    'aiset.model': 'Model server',
    'aiset.analysis': 'AI analysis',
    'aiset.agent': 'Agent tools',
    'aiset.loading': 'Loading…',
    'aiset.save': 'Save',
    'aiset.saving': 'Saving…',
    'aiset.saved': 'Saved',
    'aiset.baseUrl': 'Address (OpenAI-compatible root, usually ending in /v1)',
    'aiset.modelName': 'Model',
    'aiset.apiKey': 'API key',
    'aiset.apiKeySet': 'A key is stored (leave empty to keep it)',
    'aiset.apiKeyNone': 'None (local servers usually need none)',
    'aiset.keyNotCarried': 'The stored key is not sent to a new address; enter one here if the new server needs it.',
    'aiset.timeout': 'Time-out (seconds)',
    'aiset.maxConcurrent': 'Most requests at once',
    'aiset.available': 'The model server answers',
    'aiset.unavailable': 'The model server cannot be reached',
    'aiset.chat': 'chat',
    'aiset.embeddings': 'embeddings',
    'aiset.embedModel': 'Embedding model: {{model}}',
    'aiset.probe': 'Check again',
    'aiset.probing': 'Checking…',
    'aiset.probeSaving': 'Checking and saving…',
    'aiset.probeFailed': 'The check failed; nothing was saved: {{reason}}',
    'aiset.saveWithoutProbe': 'Save without checking',
    'aiset.autoSummary': 'Summarise important mail after each sync',
    'aiset.minImportance': 'Least importance for automatic summaries (1–5)',
    'aiset.threadSummary': 'Analyse conversations after each sync',
    'aiset.threadSingle': 'Also analyse conversations of one message',
    'aiset.classifyContext': 'Classify with the conversation’s earlier categories',
    'aiset.fewShot': 'Classify with my corrections as examples',
    'aiset.assistant': 'Turn on the writing assistant',
    'aiset.targetLanguage': 'Default translation language',
    'aiset.outputLanguage': 'Language of AI answers',
    'aiset.whitelist': 'Tool whitelist',
    'aiset.preset.read': 'Read only ({{count}} {{count|tool|tools}})',
    'aiset.preset.light': 'Read, local state and sync ({{count}} {{count|tool|tools}})',
    'aiset.preset.all': 'All tools ({{count}}, sending and moving included)',
    'aiset.custom': 'Custom list (tool names separated by commas)',
    'aiset.toolCount': '{{count}} {{count|tool|tools}} allowed now',
    'aiset.knownTools': 'Known tool names: {{names}}',
    'aiset.autoSpawn': 'The agent starts the service when it is not running',
    'aiset.noServer': 'This build has no agent tool server; these settings serve one installed separately.',
    'aiset.launch': 'Command an agent runs',
    'aiset.claude': 'To register it in Claude Code:',
    'aiset.copy': 'Copy',
    'aiset.copied': 'Copied',
    'aiset.skill': 'Skill file SKILL.md',
    'aiset.skillHint': 'Made for the saved whitelist; put it in the agent’s skills folder.',
    'aiset.download': 'Download SKILL.md',
    'aiset.restartNote': 'A running tool server takes the new settings when it next starts.',
  },
});

function useLoad<T>(path: string): [T | null, unknown, (v: T) => void] {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    get<T>(path).then(setValue).catch(setError);
  }, [path]);
  return [value, error, setValue];
}

function Loading({ error }: { error: unknown }) {
  if (error !== null)
    return (
      <div class="error-box" role="alert">
        {aiErrorText(error)}
      </div>
    );
  return <p class="muted">{t('aiset.loading')}</p>;
}

const num = (e: Event) => Number((e.currentTarget as HTMLInputElement).value);
const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;
const checked = (e: Event) => (e.currentTarget as HTMLInputElement).checked;

// --- model server -----------------------------------------------------------------

interface ProbeView {
  available: boolean;
  chat: boolean;
  embeddings: boolean;
}

/** Whether two addresses name different servers; the stored key is never sent to another one. */
function otherOrigin(a: string, b: string): boolean {
  try {
    return new URL(a.trim()).origin !== new URL(b.trim()).origin;
  } catch {
    return false;
  }
}

function ModelSection() {
  const [loaded, error, setLoaded] = useLoad<LlmSettings>('/api/v2/settings/llm');
  const [form, setForm] = useState({ base_url: '', model: '', api_key: '', timeout: 120, max_concurrent: 1 });
  const [probe, setProbe] = useState<ProbeView | null>(null);
  const [busy, setBusy] = useState<'probe' | 'save' | null>(null);
  const [saveError, setSaveError] = useState<unknown>(null);

  useEffect(() => {
    if (!loaded) return;
    setForm({ base_url: loaded.base_url, model: loaded.model, api_key: '', timeout: loaded.timeout, max_concurrent: loaded.max_concurrent });
    setProbe({
      available: loaded.llm_available,
      chat: loaded.capabilities?.chat ?? loaded.llm_available,
      embeddings: loaded.capabilities?.embeddings ?? false,
    });
  }, [loaded]);

  if (!loaded) return <Loading error={error} />;

  async function reprobe() {
    setBusy('probe');
    try {
      const r = await post<{ llm_available: boolean; capabilities: { chat: boolean; embeddings: boolean } }>('/api/v2/settings/llm/probe');
      setProbe({ available: r.llm_available, chat: r.capabilities.chat, embeddings: r.capabilities.embeddings });
      llmSettings.load(true);
    } catch (err) {
      notify(aiErrorText(err), 'error');
    } finally {
      setBusy(null);
    }
  }

  async function save(withProbe: boolean) {
    setBusy('save');
    setSaveError(null);
    try {
      const r = await put<LlmSettings>('/api/v2/settings/llm', { ...form, probe: withProbe });
      // The answer's availability comes from the new gateway's chat probe.
      setLoaded({ ...loaded!, ...r, capabilities: { chat: r.llm_available, embeddings: loaded!.capabilities?.embeddings ?? false } });
      llmSettings.set(r);
      notify(t('aiset.saved'));
    } catch (err) {
      setSaveError(err);
    } finally {
      setBusy(null);
    }
  }

  const probeRefused = saveError instanceof ApiError && saveError.code === 'llm.probeFailed';
  return (
    <form
      class="form ai-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void save(true);
      }}
      data-testid="llm-form"
    >
      <div class="status" data-testid="llm-status" data-available={probe ? String(probe.available) : ''}>
        {busy === 'probe' ? (
          <span class="ai-running">{t('aiset.probing')}</span>
        ) : (
          probe && (
            <>
              <strong class={probe.available ? 'ai-ok' : 'ai-bad'}>{probe.available ? t('aiset.available') : t('aiset.unavailable')}</strong>
              <span class="muted">
                {t('aiset.chat')} {probe.chat ? '✓' : '✗'} · {t('aiset.embeddings')} {probe.embeddings ? '✓' : '✗'}
              </span>
            </>
          )
        )}
        {loaded.embed_model && <span class="muted">{t('aiset.embedModel', { model: loaded.embed_model })}</span>}
        <button type="button" disabled={busy !== null} onClick={() => void reprobe()} data-testid="llm-probe">
          {t('aiset.probe')}
        </button>
      </div>
      <label>
        <span>{t('aiset.baseUrl')}</span>
        <input type="text" required minLength={8} maxLength={500} value={form.base_url} onInput={(e) => setForm({ ...form, base_url: text(e) })} data-testid="llm-base-url" />
      </label>
      <label>
        <span>{t('aiset.modelName')}</span>
        <input type="text" required maxLength={200} value={form.model} onInput={(e) => setForm({ ...form, model: text(e) })} data-testid="llm-model" />
      </label>
      <label>
        <span>{t('aiset.apiKey')}</span>
        <input
          type="password"
          autocomplete="off"
          maxLength={400}
          value={form.api_key}
          placeholder={loaded.api_key_set ? t('aiset.apiKeySet') : t('aiset.apiKeyNone')}
          onInput={(e) => setForm({ ...form, api_key: text(e) })}
          data-testid="llm-api-key"
        />
        {loaded.api_key_set && form.api_key.trim() === '' && otherOrigin(form.base_url, loaded.base_url) && (
          <span class="muted" data-testid="llm-key-not-carried">
            {t('aiset.keyNotCarried')}
          </span>
        )}
      </label>
      <div class="grid">
        <label>
          <span>{t('aiset.timeout')}</span>
          <input type="number" min={1} max={600} required value={form.timeout} onInput={(e) => setForm({ ...form, timeout: num(e) })} data-testid="llm-timeout" />
        </label>
        <label>
          <span>{t('aiset.maxConcurrent')}</span>
          <input type="number" min={1} max={16} required value={form.max_concurrent} onInput={(e) => setForm({ ...form, max_concurrent: num(e) })} data-testid="llm-max-concurrent" />
        </label>
      </div>
      {busy === 'save' && (
        <p class="ai-running" role="status">
          {t('aiset.probeSaving')}
        </p>
      )}
      {saveError !== null && (
        <div class="ai-failure" role="alert" data-testid="llm-error" data-code={saveError instanceof ApiError ? saveError.code : ''}>
          <span>{probeRefused ? t('aiset.probeFailed', { reason: String((saveError as ApiError).params.reason ?? '') }) : aiErrorText(saveError)}</span>
          {probeRefused && (
            <button type="button" onClick={() => void save(false)} data-testid="llm-save-unprobed">
              {t('aiset.saveWithoutProbe')}
            </button>
          )}
        </div>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy !== null} data-testid="llm-save">
          {busy === 'save' ? t('aiset.saving') : t('aiset.save')}
        </button>
      </div>
    </form>
  );
}

// --- AI pipeline --------------------------------------------------------------------

type AnalysisForm = Omit<AnalysisSettings, 'translation_languages'>;

function AnalysisSection() {
  const [loaded, error, setLoaded] = useLoad<AnalysisSettings>('/api/v2/settings/analysis');
  const [form, setForm] = useState<AnalysisForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  useEffect(() => {
    if (!loaded) return;
    const { translation_languages: _languages, ...rest } = loaded;
    setForm(rest);
  }, [loaded]);
  if (!loaded || !form) return <Loading error={error} />;
  const languages = Object.entries(loaded.translation_languages);

  async function save() {
    setBusy(true);
    setSaveError(null);
    try {
      const r = await put<AnalysisSettings>('/api/v2/settings/analysis', form);
      setLoaded(r);
      analysisSettings.set(r);
      notify(t('aiset.saved'));
    } catch (err) {
      setSaveError(err);
    } finally {
      setBusy(false);
    }
  }

  const toggle = (key: keyof AnalysisForm, label: string) => (
    <label class="inline">
      <input type="checkbox" checked={form[key] as boolean} onChange={(e) => setForm({ ...form, [key]: checked(e) })} data-testid={`analysis-${key}`} />
      <span>{t(label)}</span>
    </label>
  );
  const languageSelect = (key: 'translation_target_language' | 'output_language', label: string) => (
    <label>
      <span>{t(label)}</span>
      <select value={form[key]} onChange={(e) => setForm({ ...form, [key]: (e.currentTarget as HTMLSelectElement).value })} data-testid={`analysis-${key}`}>
        {/* Each language is named in itself: marked so, it is read out in it. */}
        {languages.map(([code, name]) => (
          <option key={code} value={code} lang={code}>
            {name}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <form
      class="form ai-settings"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      data-testid="analysis-form"
    >
      {toggle('auto_summary_enabled', 'aiset.autoSummary')}
      <label>
        <span>{t('aiset.minImportance')}</span>
        <input
          type="number"
          min={1}
          max={5}
          required
          value={form.auto_summary_min_importance}
          onInput={(e) => setForm({ ...form, auto_summary_min_importance: num(e) })}
          data-testid="analysis-auto_summary_min_importance"
        />
      </label>
      {toggle('thread_summary_enabled', 'aiset.threadSummary')}
      {toggle('thread_summary_single_member', 'aiset.threadSingle')}
      {toggle('classify_thread_context', 'aiset.classifyContext')}
      {toggle('classify_few_shot', 'aiset.fewShot')}
      {toggle('assistant_enabled', 'aiset.assistant')}
      <div class="grid">
        {languageSelect('translation_target_language', 'aiset.targetLanguage')}
        {languageSelect('output_language', 'aiset.outputLanguage')}
      </div>
      {saveError !== null && (
        <div class="ai-failure" role="alert" data-testid="analysis-error">
          {aiErrorText(saveError)}
        </div>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy} data-testid="analysis-save">
          {busy ? t('aiset.saving') : t('aiset.save')}
        </button>
      </div>
    </form>
  );
}

// --- agent tools ----------------------------------------------------------------------

const PRESETS = ['read', 'light', 'all'] as const;
const CLAUDE_PREFIX = 'claude mcp add brevant -- ';
const READ_ALIASES = ['read-only', 'readonly'];

function presetOf(tools: string): string | null {
  const v = tools.trim().toLowerCase();
  if (READ_ALIASES.includes(v)) return 'read';
  return (PRESETS as readonly string[]).includes(v) ? v : null;
}

function AgentSection() {
  const [loaded, error, setLoaded] = useLoad<McpSettings>('/api/v2/settings/mcp');
  const [mode, setMode] = useState<string>('light');
  const [custom, setCustom] = useState('');
  const [autoSpawn, setAutoSpawn] = useState(false);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [skill, setSkill] = useState<string | null>(null);
  const [skillError, setSkillError] = useState<unknown>(null);

  const loadSkill = () =>
    getText('/api/v2/settings/mcp/skill')
      .then((s) => {
        setSkill(s);
        setSkillError(null);
      })
      .catch(setSkillError);

  useEffect(() => {
    if (!loaded) return;
    const preset = loaded.is_preset ? presetOf(loaded.tools) : null;
    setMode(preset ?? 'custom');
    setCustom(preset ? '' : loaded.tools);
    setAutoSpawn(loaded.auto_spawn);
  }, [loaded]);
  useEffect(() => void loadSkill(), []);

  if (!loaded) return <Loading error={error} />;

  async function save() {
    setBusy(true);
    setSaveError(null);
    try {
      const r = await put<McpSettings>('/api/v2/settings/mcp', { tools: mode === 'custom' ? custom : mode, auto_spawn: autoSpawn });
      setLoaded(r);
      notify(t('aiset.saved'));
      void loadSkill();
    } catch (err) {
      setSaveError(err);
    } finally {
      setBusy(false);
    }
  }

  async function copy(value: string) {
    try {
      await navigator.clipboard.writeText(value);
      notify(t('aiset.copied'));
    } catch (err) {
      notify(aiErrorText(err), 'error');
    }
  }

  // The command itself, quoted for a shell as the service quoted it.
  const plain = loaded.claude_add_command.startsWith(CLAUDE_PREFIX) ? loaded.claude_add_command.slice(CLAUDE_PREFIX.length) : '';
  const known = saveError instanceof ApiError && Array.isArray(saveError.params.known) ? (saveError.params.known as string[]) : null;
  return (
    <div class="ai-settings">
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        data-testid="mcp-form"
      >
        {!loaded.server_available && <p class="notice">{t('aiset.noServer')}</p>}
        <fieldset class="plain-fieldset">
          <legend>{t('aiset.whitelist')}</legend>
          {PRESETS.map((p) => (
            <label class="inline" key={p}>
              <input type="radio" name="mcp-tools" checked={mode === p} onChange={() => setMode(p)} data-testid={`mcp-preset-${p}`} />
              <span>{t(`aiset.preset.${p}`, { count: loaded.preset_counts[p] ?? '' })}</span>
            </label>
          ))}
          <label class="inline">
            <input type="radio" name="mcp-tools" checked={mode === 'custom'} onChange={() => setMode('custom')} data-testid="mcp-preset-custom" />
            <span>{t('aiset.custom')}</span>
          </label>
          {mode === 'custom' && (
            <input
              type="text"
              required
              maxLength={400}
              value={custom}
              placeholder="mail_search,mail_read"
              onInput={(e) => setCustom(text(e))}
              data-testid="mcp-custom"
            />
          )}
        </fieldset>
        <p class="muted" data-testid="mcp-tool-count">
          {t('aiset.toolCount', { count: loaded.tool_count })}
        </p>
        <label class="inline">
          <input type="checkbox" checked={autoSpawn} onChange={(e) => setAutoSpawn(checked(e))} data-testid="mcp-auto-spawn" />
          <span>{t('aiset.autoSpawn')}</span>
        </label>
        {saveError !== null && (
          <div class="ai-failure" role="alert" data-testid="mcp-error">
            <span>
              {aiErrorText(saveError)}
              {known && <span class="muted"> {t('aiset.knownTools', { names: known.join(', ') })}</span>}
            </span>
          </div>
        )}
        <div class="actions">
          <button type="submit" class="primary" disabled={busy} data-testid="mcp-save">
            {busy ? t('aiset.saving') : t('aiset.save')}
          </button>
          <span class="muted">{t('aiset.restartNote')}</span>
        </div>
      </form>
      <h3>{t('aiset.launch')}</h3>
      {plain && (
        <div class="ai-command">
          <pre class="ai-code" translate={false} data-testid="mcp-command">
            {plain}
          </pre>
          <button type="button" onClick={() => void copy(plain)}>
            {t('aiset.copy')}
          </button>
        </div>
      )}
      <p class="muted">{t('aiset.claude')}</p>
      <div class="ai-command">
        <pre class="ai-code" translate={false} data-testid="mcp-launch">
          {loaded.claude_add_command}
        </pre>
        <button type="button" onClick={() => void copy(loaded.claude_add_command)}>
          {t('aiset.copy')}
        </button>
      </div>
      <h3>{t('aiset.skill')}</h3>
      <p class="muted">
        {t('aiset.skillHint')}{' '}
        <a class="button" href={buildUrl('/api/v2/settings/mcp/skill', { download: 'true' })} download="SKILL.md" data-testid="mcp-skill-download">
          {t('aiset.download')}
        </a>
      </p>
      {skillError !== null ? (
        <div class="error-box" role="alert">
          {aiErrorText(skillError)}
        </div>
      ) : (
        <pre class="ai-code ai-skill" translate={false} tabIndex={0} role="region" aria-label={t('aiset.skill')} data-testid="mcp-skill">
          {skill ?? t('aiset.loading')}
        </pre>
      )}
    </div>
  );
}

addSettingsSection({ id: 'ai-model', title: 'aiset.model', component: ModelSection, order: 10 });
addSettingsSection({ id: 'ai-analysis', title: 'aiset.analysis', component: AnalysisSection, order: 20 });
addSettingsSection({ id: 'ai-agent', title: 'aiset.agent', component: AgentSection, order: 30 });
