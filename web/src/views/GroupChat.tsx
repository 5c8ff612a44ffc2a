// The chat of one mail group. A question is posted and its answer read as a
// stream of events while the model writes it: "status" once the material is
// gathered, "delta" pieces of the answer, "thinking" pieces of reasoning
// (shown, never stored), "step" before each retrieval, keep-alive comments,
// and exactly one "done" (the stored answer's id and its citations) or
// "error". The user can stop the answer at any time; the service then keeps
// the question and discards the partial answer, and so does the page.
// Citations open the cited mail, attachment's mail or contact.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, del, get, postStream, put, request, StreamFrame } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { longDate, shortDate } from '../format';
import { hashFor } from '../router';
import type { ChatHistory, ChatMessage, ChatSummary, Citation } from '../types';
import { askConfirm, notify } from './Dialog';
import { Icon } from '../icons';

const MAX_CHARS = 2000;

addTexts({
  zh: {
    'chat.placeholder': '就这个邮件组的邮件提问，回车发送，Shift+回车换行',
    'chat.send': '发送',
    'chat.stop': '停止',
    'chat.retry': '重新发送',
    'chat.sending': '正在整理邮件材料…',
    'chat.thinking': '思考中…',
    'chat.reasoning': '推理过程',
    'chat.step': '检索：{{note}}',
    'chat.stopped': '已停止，这段未完成的回答不会保存。',
    'chat.cut': '连接中断，回答没有完成，也没有保存。',
    'chat.citations': '引用',
    'chat.mark.message': '[信 #{{id}}]',
    'chat.mark.attachment': '[附件 #{{id}}]',
    'chat.mark.contact': '[联系人 #{{id}}]',
    'chat.empty': '还没有对话。可以问：最近有哪些待办？谁最常来信？',
    'chat.chats': '会话',
    'chat.chatNew': '新会话',
    'chat.chatUntitled': '空会话',
    'chat.chatCount': '{{count}} 条',
    'chat.chatActive': '当前',
    'chat.chatDelete': '删除此会话',
    'chat.chatDeleteTitle': '删除这个会话',
    'chat.chatDeleteBody': '会话中的全部问答都会删除，邮件本身不受影响。',
    'chat.noSummary': '这个邮件组还没有总结；生成总结后，回答能参考整体情况。',
    'chat.toSummary': '去总结',
    'chat.tooLong': '问题过长（{{count}} / {{max}} 字）',
    'chat.you': '我',
    'chat.assistant': 'AI',
    'chat.cutOff': '服务停止时这个问题的回答被中断，没有保存。',
    'mailGroupChat.busy': '{{message}}',
    'mailGroupChat.llmFailed': 'AI 回答失败：{{message}}',
    'mailGroupChat.stopping': '服务正在停止，回答已中断；问题已保存，服务重新启动后可以再问一次。',
    'mailGroupChat.contentBlank': '问题不能为空',
    'mailGroupChat.contentTooLong': '问题过长（最多 {{max}} 字）',
    'mailGroupChat.empty': '该邮件组没有邮件，请先同步或调整筛选条件',
    'mailGroupChat.chatNotFound': '该对话已不存在，或不属于这个邮件组',
  },
  en: {
    'chat.placeholder': 'Ask about this group’s mail; Enter sends, Shift+Enter for a new line',
    'chat.send': 'Send',
    'chat.stop': 'Stop',
    'chat.retry': 'Send again',
    'chat.sending': 'Gathering the mail…',
    'chat.thinking': 'Thinking…',
    'chat.reasoning': 'Reasoning',
    'chat.step': 'Looking up: {{note}}',
    'chat.stopped': 'Stopped; this unfinished answer is not kept.',
    'chat.cut': 'The connection broke; the answer did not finish and was not kept.',
    'chat.citations': 'Sources',
    'chat.mark.message': '[mail #{{id}}]',
    'chat.mark.attachment': '[attachment #{{id}}]',
    'chat.mark.contact': '[contact #{{id}}]',
    'chat.empty': 'No questions yet. Try: what is still open? Who writes most often?',
    'chat.chats': 'Chats',
    'chat.chatNew': 'New chat',
    'chat.chatUntitled': 'Empty chat',
    'chat.chatCount': '{{count}} {{count|message|messages}}',
    'chat.chatActive': 'current',
    'chat.chatDelete': 'Delete this chat',
    'chat.chatDeleteTitle': 'Delete this chat',
    'chat.chatDeleteBody': 'All its questions and answers are deleted; the mail itself stays.',
    'chat.noSummary': 'This group has no summary yet; with one, answers can draw on the whole picture.',
    'chat.toSummary': 'Go to summary',
    'chat.tooLong': 'Question too long ({{count}} / {{max}} characters)',
    'chat.you': 'Me',
    'chat.assistant': 'AI',
    'chat.cutOff': 'The service stopped while this was being answered; the answer was not kept.',
    'mailGroupChat.busy': 'The model is busy with another AI task; try again shortly ({{message}})',
    'mailGroupChat.llmFailed': 'The answer failed: {{message}}',
    'mailGroupChat.stopping': 'The service is stopping, so the answer was cut off; the question is kept and can be asked again once it is back.',
    'mailGroupChat.contentBlank': 'The question is empty',
    'mailGroupChat.contentTooLong': 'The question is too long (at most {{max}} characters)',
    'mailGroupChat.empty': 'This group matches no mail; sync first or change its conditions',
    'mailGroupChat.chatNotFound': 'That chat is gone or belongs to another group',
  },
});

/** Why a summary no longer fits the group (texts registered with the groups view). */
export function staleText(reason: string | null, count: number | null): string {
  if (reason === 'new_mail') return count === null ? t('groups.stale.new_mail_unknown') : t('groups.stale.new_mail', { count });
  return reason ? t(`groups.stale.${reason}`) : '';
}

/** The answer being streamed, or how the last one ended when it did not finish. */
interface Live {
  question: string;
  phase: 'sending' | 'thinking' | 'failed' | 'stopped' | 'cut';
  text: string;
  thinking: string;
  steps: string[];
  error: ApiError | null;
}

const MARK = /\[(信|附件|联系人|mail|attachment|contact) #([^\]\s]+)\]/g;
const MARK_TYPE: Record<string, Citation['type']> = {
  信: 'message',
  mail: 'message',
  附件: 'attachment',
  attachment: 'attachment',
  联系人: 'contact',
  contact: 'contact',
};

function citationHref(c: Citation, account: string | null): string {
  if (c.type === 'contact') return hashFor('contacts', null, null, String(c.id));
  const id = c.type === 'attachment' ? Number(c.message_id) : Number(c.id);
  return hashFor('archive', id, account);
}

function sameTarget(c: Citation, type: Citation['type'], id: string): boolean {
  return c.type === type && (type === 'contact' ? String(c.id).toLowerCase() === id.toLowerCase() : String(c.id) === id);
}

/** The answer's text with each kept citation mark turned into a link; dropped marks stay plain text. */
function withCitations(text: string, citations: Citation[], account: string | null): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  for (const m of text.matchAll(MARK)) {
    const type = MARK_TYPE[m[1]];
    const c = citations.find((x) => sameTarget(x, type, m[2]));
    if (!c || m.index === undefined) continue;
    out.push(text.slice(last, m.index));
    out.push(
      // In the page's language, whichever the answer was written in.
      <a class="cite" href={citationHref(c, account)} title={c.label || String(c.id)} data-testid="chat-cite-inline">
        {t(`chat.mark.${type}`, { id: m[2] })}
      </a>,
    );
    last = m.index + m[0].length;
  }
  out.push(text.slice(last));
  return out;
}

function Bubble({ role, children, testid }: { role: 'user' | 'assistant'; children: ComponentChildren; testid: string }) {
  return (
    <li class={`bubble ${role}`} data-testid={testid}>
      <span class="bubble-who">{role === 'user' ? t('chat.you') : t('chat.assistant')}</span>
      {children}
    </li>
  );
}

function Citations({ list, account }: { list: Citation[]; account: string | null }) {
  if (list.length === 0) return null;
  return (
    <div class="citations">
      <span class="muted">{t('chat.citations')}</span>
      {list.map((c) => (
        <a key={`${c.type}:${c.id}`} class="tag cite-chip" href={citationHref(c, account)} data-testid="chat-citation" data-type={c.type} data-id={String(c.type === 'attachment' ? c.message_id : c.id)}>
          <Icon name={c.type === 'message' ? 'mail' : c.type === 'attachment' ? 'paperclip' : 'user'} />{' '}
          {c.label || String(c.id)}
        </a>
      ))}
    </div>
  );
}

export function GroupChat({ groupId, account, onSummary }: { groupId: string; account: string | null; onSummary: () => void }) {
  const [history, setHistory] = useState<ChatHistory | null>(null);
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [input, setInput] = useState('');
  const [live, setLive] = useState<Live | null>(null);
  const [reload, setReload] = useState(0);
  const abort = useRef<AbortController | null>(null);
  const end = useRef<HTMLLIElement>(null);
  const base = `/api/v2/mail-groups/${encodeURIComponent(groupId)}`;
  const streaming = live !== null && (live.phase === 'sending' || live.phase === 'thinking');

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    get<ChatHistory>(`${base}/chat`, undefined, ctl.signal)
      .then(setHistory)
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    get<{ items: ChatSummary[] }>(`${base}/chats`, undefined, ctl.signal)
      .then((d) => setChats(d.items))
      .catch(() => undefined);
    return () => ctl.abort();
  }, [groupId, reload]);

  // Leaving the group or the page stops an answer still streaming.
  useEffect(() => () => abort.current?.abort(), [groupId]);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [history?.items.length, live?.text, live?.phase, live?.steps.length]);

  const append = (...items: ChatMessage[]) => setHistory((h) => (h ? { ...h, items: [...h.items, ...items] } : h));

  const ask = async (question: string) => {
    const content = question.trim();
    if (content === '' || streaming) return;
    const ctl = new AbortController();
    abort.current = ctl;
    setError(null);
    const state: Live = { question: content, phase: 'sending', text: '', thinking: '', steps: [], error: null };
    setLive({ ...state });
    let final = null as 'done' | 'error' | null;
    const loadChats = () =>
      get<{ items: ChatSummary[] }>(`${base}/chats`)
        .then((d) => setChats(d.items))
        .catch(() => undefined);
    const onFrame = (f: StreamFrame) => {
      if (!('data' in f)) return; // keep-alive: the service is still working
      const e = f.data;
      if (e.status !== undefined) {
        state.phase = 'thinking';
        void loadChats(); // the question is stored by now
      }
      else if (typeof e.delta === 'string') state.text += e.delta;
      else if (typeof e.thinking === 'string') state.thinking += e.thinking;
      else if (e.step && typeof e.step === 'object') {
        const s = e.step as { tool?: string; note?: string };
        state.steps = [...state.steps, s.note || s.tool || ''];
      } else if (e.done === true) {
        final = 'done';
        const now = new Date().toISOString();
        append(
          { id: -Date.now(), role: 'user', content, citations: [], created_at: now },
          { id: Number(e.message_id), role: 'assistant', content: state.text, citations: (e.citations as Citation[]) ?? [], created_at: now },
        );
        setLive(null);
        return;
      } else if (e.error && typeof e.error === 'object') {
        final = 'error';
        const err = e.error as { code?: string; message?: string };
        state.phase = 'failed';
        state.error = new ApiError(200, { code: err.code ?? 'mailGroupChat.llmFailed', message: err.message ?? '', params: {} });
      }
      setLive({ ...state });
    };
    setInput('');
    try {
      await postStream(`${base}/chat`, { content }, onFrame, ctl.signal);
      if (final === null) {
        state.phase = 'cut';
        setLive({ ...state });
      }
    } catch (err) {
      if (ctl.signal.aborted) {
        state.phase = 'stopped';
        setLive({ ...state });
      } else if (err instanceof ApiError) {
        // Refused before the stream: nothing was stored; the question goes back.
        setLive(null);
        setInput(question);
        setError(err);
        return;
      } else {
        state.phase = 'cut';
        setLive({ ...state });
      }
    } finally {
      if (abort.current === ctl) abort.current = null;
    }
    // The question is stored whatever became of the answer.
    if (final !== 'done') append({ id: -Date.now(), role: 'user', content, citations: [], created_at: new Date().toISOString() });
    void loadChats();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      if (input.trim().length <= MAX_CHARS) void ask(input);
    }
  };

  const chatAction = async (fn: () => Promise<unknown>) => {
    if (streaming) return;
    try {
      await fn();
      setLive(null);
      setReload((n) => n + 1);
    } catch (err) {
      notify(errorText(err), 'error');
    }
  };
  const active = chats.find((c) => c.is_active) ?? null;
  const removeActive = async () => {
    if (!active) return;
    const ok = await askConfirm({ title: t('chat.chatDeleteTitle'), body: t('chat.chatDeleteBody'), danger: true });
    if (ok) await chatAction(() => del(`${base}/chats/${active.id}`));
  };

  const length = [...input.trim()].length;
  const items = history?.items ?? [];
  return (
    <section class="chat" data-testid="group-chat">
      <div class="chat-bar">
        <label class="inline">
          <span>{t('chat.chats')}</span>
          <select
            value={active ? String(active.id) : ''}
            disabled={streaming}
            onChange={(e) => {
              const id = (e.currentTarget as HTMLSelectElement).value;
              void chatAction(() => put(`${base}/chats/${id}`, {}));
            }}
            data-testid="chat-select"
          >
            {chats.map((c) => (
              <option key={c.id} value={String(c.id)}>
                {(c.preview || t('chat.chatUntitled')) + ` · ${t('chat.chatCount', { count: c.message_count })}` + (c.last_message_at ? ` · ${shortDate(c.last_message_at)}` : '')}
                {c.is_active ? ` (${t('chat.chatActive')})` : ''}
              </option>
            ))}
          </select>
        </label>
        <button type="button" disabled={streaming} onClick={() => void chatAction(() => request('POST', `${base}/chats`))} data-testid="chat-new">
          {t('chat.chatNew')}
        </button>
        <button type="button" class="danger" disabled={streaming || !active || active.message_count === 0} onClick={() => void removeActive()} data-testid="chat-delete">
          {t('chat.chatDelete')}
        </button>
      </div>
      {history && (history.summary_stale || !history.summary_available) && (
        <div class="notice" data-testid="chat-banner">
          {history.summary_stale ? staleText(history.stale_reason, history.new_mail_count) : t('chat.noSummary')}{' '}
          <button type="button" class="link" onClick={onSummary}>
            {t('chat.toSummary')}
          </button>
        </div>
      )}
      {/* Answers are read out once whole, not token by token. */}
      <ul class="chat-log" aria-live="polite" aria-busy={streaming} data-testid="chat-log">
        {history && items.length === 0 && !live && <li class="muted chat-empty">{t('chat.empty')}</li>}
        {items.map((m) =>
          m.role === 'user' ? (
            <Bubble key={m.id} role="user" testid="chat-question">
              <div class="bubble-text">{m.content}</div>
              {m.cut_off && (
                <div class="muted" data-testid="chat-cut-off">
                  {t('chat.cutOff')}
                </div>
              )}
            </Bubble>
          ) : (
            <Bubble key={m.id} role="assistant" testid="chat-answer">
              <div class="bubble-text" data-message-id={m.id}>
                {withCitations(m.content, m.citations, account)}
              </div>
              <Citations list={m.citations} account={account} />
              {m.created_at && <div class="muted bubble-time">{longDate(m.created_at)}</div>}
            </Bubble>
          ),
        )}
        {live && (
          <>
            {/* Once the stream has ended the question is in the history above. */}
            {streaming && (
              <Bubble role="user" testid="chat-question">
                <div class="bubble-text">{live.question}</div>
              </Bubble>
            )}
            <Bubble role="assistant" testid="chat-live">
              <div class="bubble-state" data-testid="chat-phase" data-phase={live.phase}>
                {live.phase === 'sending' && <span class="muted">{t('chat.sending')}</span>}
                {live.phase === 'thinking' && live.text === '' && <span class="muted">{t('chat.thinking')}</span>}
              </div>
              {live.steps.map((s, i) => (
                <div key={i} class="muted chat-step" data-testid="chat-step">
                  {t('chat.step', { note: s })}
                </div>
              ))}
              {live.thinking && (
                <details class="chat-reasoning" data-testid="chat-thinking">
                  <summary>{t('chat.reasoning')}</summary>
                  <div class="bubble-text muted">{live.thinking}</div>
                </details>
              )}
              {live.text && <div class="bubble-text" data-testid="chat-live-text">{live.text}</div>}
              {live.phase === 'failed' && live.error && (
                <div class="error-box" data-testid="chat-error" data-code={live.error.code}>
                  {errorText(live.error)}
                </div>
              )}
              {(live.phase === 'stopped' || live.phase === 'cut') && (
                <div class="notice" data-testid="chat-stopped">
                  {live.phase === 'stopped' ? t('chat.stopped') : t('chat.cut')}
                </div>
              )}
              {(live.phase === 'failed' || live.phase === 'cut') && (
                <button type="button" class="link" onClick={() => void ask(live.question)} data-testid="chat-retry">
                  {t('chat.retry')}
                </button>
              )}
            </Bubble>
          </>
        )}
        <li ref={end} class="chat-end" aria-hidden="true" />
      </ul>
      {error !== null && <div class="error-box" role="alert" data-testid="chat-refused">{errorText(error)}</div>}
      <div class="chat-input">
        <textarea
          value={input}
          rows={3}
          placeholder={t('chat.placeholder')}
          onInput={(e) => setInput((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={onKey}
          data-testid="chat-input"
        />
        <div class="chat-send">
          {length > MAX_CHARS && <span class="danger-text">{t('chat.tooLong', { count: length, max: MAX_CHARS })}</span>}
          {streaming ? (
            <button type="button" onClick={() => abort.current?.abort()} data-testid="chat-stop">
              {t('chat.stop')}
            </button>
          ) : (
            <button type="button" class="primary" disabled={input.trim() === '' || length > MAX_CHARS} onClick={() => void ask(input)} data-testid="chat-send">
              {t('chat.send')}
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
