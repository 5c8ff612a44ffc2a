// A conversation as stacked messages: the members in order, each a card
// with its sender, date and first words; the one being read is marked, and
// any other unfolds in place to its full text (its HTML body in the same
// sandboxed frame the reading pane uses) without leaving the message open;
// unfolding one reads it. A long conversation opens where the reading is:
// unread members unfolded, the first of them scrolled to, and the read ones
// in the middle folded into one "N older messages" line.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { buildUrl, get } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { addrList, addrName, longDate, shortDate } from '../format';
import type { MessageDetail, MessageState, MessageSummary, ThreadAnswer } from '../types';
import { changeState, stateChanges } from './mailActions';
import '../styles/views.css';

addTexts({
  zh: {
    'conv.title': '会话中的 {{count}} 封邮件',
    'conv.current': '正在阅读',
    'conv.open': '打开这封',
    'conv.expandAll': '全部展开',
    'conv.collapseAll': '全部收起',
    'conv.older': '{{count}} 封较早的邮件',
    'conv.more': '另外 {{count}} 封邮件',
  },
  en: {
    'conv.title': '{{count}} {{count|message|messages}} in this conversation',
    'conv.current': 'Reading',
    'conv.open': 'Open this one',
    'conv.expandAll': 'Expand all',
    'conv.collapseAll': 'Collapse all',
    'conv.older': '{{count}} older {{count|message|messages}}',
    'conv.more': '{{count}} more {{count|message|messages}}',
  },
});

/**
 * A plain-text body as paragraphs (split at blank lines), each laid out in
 * the direction of its own first strong letter: a Hebrew or Arabic paragraph
 * runs right to left beside an English one.
 */
export function PlainBody({ text, testid }: { text: string; testid?: string }) {
  return (
    <div class="body-text" data-testid={testid} translate={false}>
      {text.split(/\n[ \t]*\n/).map((p, i) => (
        <p key={i} dir="auto">
          {p}
        </p>
      ))}
    </div>
  );
}

function Unfolded({ id, account }: { id: number; account: string | null }) {
  const [detail, setDetail] = useState<MessageDetail | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [height, setHeight] = useState(160);
  useEffect(() => {
    const ctl = new AbortController();
    get<MessageDetail>(`/api/v2/messages/${id}`, { account: account ?? undefined }, ctl.signal)
      .then((d) => {
        setDetail(d);
        if (!d.state.is_read) void changeState([{ id: d.id, state: d.state }], { is_read: true }, false);
      })
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [id, account]);
  if (error !== null) return <div class="error-box">{errorText(error)}</div>;
  if (!detail) return <div class="muted">{t('list.loading')}</div>;
  return (
    <div class="conv-body" data-testid="conversation-body">
      <div class="muted conv-to">
        {t('msg.to')}: {addrList(detail.to)} · {longDate(detail.sent_at)}
      </div>
      {detail.html_part_id ? (
        <iframe
          class="body-frame"
          title={detail.subject ?? ''}
          src={buildUrl(`/api/v2/messages/${detail.id}/body.html`, { account: account ?? undefined })}
          sandbox="allow-same-origin allow-popups allow-popups-to-escape-sandbox"
          referrerpolicy="no-referrer"
          style={{ height: `${height}px` }}
          onLoad={(e) => {
            const doc = (e.currentTarget as HTMLIFrameElement).contentDocument;
            if (doc?.documentElement) setHeight(Math.max(120, doc.documentElement.scrollHeight + 16));
          }}
        />
      ) : (
        <PlainBody text={detail.body_text} />
      )}
    </div>
  );
}

interface Props {
  thread: ThreadAnswer;
  currentId: number;
  account: string | null;
  onOpen: (id: number) => void;
}

/** Members always shown as cards: the first and last, the one being read and its neighbours, and every unread one. */
function shownMembers(messages: MessageSummary[], currentId: number, unread: Set<number>): Set<number> {
  const at = messages.findIndex((m) => m.id === currentId);
  const keep = new Set<number>();
  messages.forEach((m, i) => {
    if (i === 0 || i === messages.length - 1 || unread.has(m.id) || (at >= 0 && i >= at - 2 && i <= at + 1)) keep.add(m.id);
  });
  return keep;
}

type Entry = { kind: 'card'; m: MessageSummary } | { kind: 'fold'; key: string; members: MessageSummary[]; older: boolean };

/** The members in order, runs of two or more hidden ones folded into one line. */
function entriesOf(messages: MessageSummary[], shown: Set<number>, currentId: number): Entry[] {
  const at = messages.findIndex((m) => m.id === currentId);
  const out: Entry[] = [];
  let run: MessageSummary[] = [];
  const flush = (i: number) => {
    if (run.length >= 2) out.push({ kind: 'fold', key: `fold-${run[0].id}`, members: run, older: at < 0 || i <= at });
    else for (const m of run) out.push({ kind: 'card', m });
    run = [];
  };
  messages.forEach((m, i) => {
    if (shown.has(m.id)) {
      flush(i);
      out.push({ kind: 'card', m });
    } else {
      run.push(m);
    }
  });
  flush(messages.length);
  return out;
}

/** How many unread members open unfolded: each is a request and a frame of its own. */
const UNFOLDED_AT_OPEN = 8;

export function Conversation({ thread, currentId, account, onOpen }: Props) {
  // Members unread when the conversation opened: shown as cards, the first of them unfolded.
  const unreadAtOpen = () => thread.messages.filter((m) => m.id !== currentId && !m.state.is_read).map((m) => m.id);
  const [unfolded, setUnfolded] = useState<Set<number>>(() => new Set(unreadAtOpen().slice(0, UNFOLDED_AT_OPEN)));
  const [shown, setShown] = useState<Set<number>>(() => shownMembers(thread.messages, currentId, new Set(unreadAtOpen())));
  // Members' states as changed on the page since the conversation was loaded.
  const [states, setStates] = useState<Map<number, Partial<MessageState>>>(new Map());
  const firstUnread = useRef<HTMLLIElement | null>(null);
  const opened = useRef<string>('');
  useEffect(() => {
    const unread = unreadAtOpen();
    setUnfolded(new Set(unread.slice(0, UNFOLDED_AT_OPEN)));
    setShown(shownMembers(thread.messages, currentId, new Set(unread)));
    setStates(new Map());
  }, [thread.thread_id, currentId]);
  // Once per conversation: the reading starts at the first unread member.
  useLayoutEffect(() => {
    const key = `${thread.thread_id}:${currentId}`;
    if (opened.current === key) return;
    opened.current = key;
    firstUnread.current?.scrollIntoView({ block: 'start' });
  });
  useEffect(
    () =>
      stateChanges.subscribe((c) => {
        if (c && thread.messages.some((m) => m.id === c.id)) setStates((old) => new Map(old).set(c.id, { ...old.get(c.id), ...c.state }));
      }),
    [thread],
  );
  const others = thread.messages.filter((m) => m.id !== currentId);
  const firstUnreadId = thread.messages.find((m) => m.id !== currentId && !m.state.is_read)?.id ?? null;
  const allOpen = others.length > 0 && others.every((m) => unfolded.has(m.id));
  const toggle = (id: number) =>
    setUnfolded((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return (
    <section class="conversation" aria-label={t('conv.title', { count: thread.count })} data-testid="conversation">
      <div class="conv-head">
        <span class="muted">{t('conv.title', { count: thread.count })}</span>
        {others.length > 0 && (
          <button
            type="button"
            class="link"
            onClick={() => {
              if (!allOpen) setShown(new Set(thread.messages.map((m) => m.id)));
              setUnfolded(allOpen ? new Set() : new Set(others.map((m) => m.id)));
            }}
            data-testid="conversation-expand-all"
          >
            {allOpen ? t('conv.collapseAll') : t('conv.expandAll')}
          </button>
        )}
      </div>
      <ol class="conv-stack">
        {entriesOf(thread.messages, shown, currentId).map((e) => {
          if (e.kind === 'fold') {
            return (
              <li key={e.key} class="conv-fold">
                <button
                  type="button"
                  class="link block"
                  onClick={() => setShown((old) => new Set([...old, ...e.members.map((m) => m.id)]))}
                  data-testid="conversation-fold"
                >
                  {t(e.older ? 'conv.older' : 'conv.more', { count: e.members.length })}
                </button>
              </li>
            );
          }
          const m = e.m;
          const current = m.id === currentId;
          const open = unfolded.has(m.id);
          const who = m.from.length ? addrName(m.from[0]) : '';
          const read = states.get(m.id)?.is_read ?? (current || m.state.is_read);
          const isFirstUnread = !current && firstUnreadId === m.id;
          return (
            <li
              key={m.id}
              ref={isFirstUnread ? firstUnread : undefined}
              class={`conv-card${current ? ' current' : ''}${open ? ' open' : ''}${read ? '' : ' unread'}`}
              data-testid="conversation-item"
              data-id={m.id}
              data-expanded={current || open ? 'true' : 'false'}
            >
              <div class="conv-card-head">
                {current ? (
                  <span class="conv-summary">
                    <strong translate={false} dir="auto">{who}</strong> <span class="muted">{shortDate(m.sent_at)}</span>{' '}
                    <span class="conv-badge">{t('conv.current')}</span>
                  </span>
                ) : (
                  <button type="button" class="link block conv-summary" aria-expanded={open} onClick={() => toggle(m.id)}>
                    <strong translate={false} dir="auto">{who}</strong> <span class="muted">{shortDate(m.sent_at)}</span>{' '}
                    {!open && <span class="muted conv-preview" translate={false} dir="auto">{m.preview.slice(0, 120)}</span>}
                  </button>
                )}
                {!current && (
                  <button type="button" class="link" onClick={() => onOpen(m.id)} data-testid="conversation-open">
                    {t('conv.open')}
                  </button>
                )}
              </div>
              {open && !current && <Unfolded id={m.id} account={account} />}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
