// The message list: keyset pages loaded as the user scrolls, rendered as a
// window of fixed-height rows so that a 100,000-message archive costs only
// the rows on screen. Flat or folded into conversations. Deep links locate
// the page that holds the target and load from there. Rows can be checked
// for bulk read, star, hide and move, and carry their own star and read
// toggles; every change leaves an undo.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { get, isGone, request } from '../api';
import { PAGE_SIZE, prefetchFirstPage } from '../opening';
import { addTexts, errorText, t } from '../i18n';
import { addrName, shortDate, subjectText } from '../format';
import { askConfirm, notify } from './Dialog';
import type { LocateAnswer, MessageState, MessageSummary, Page, ThreadItem } from '../types';
import {
  changeState,
  memberStates,
  MOVE_ROLES,
  MoveRole,
  moveMessages,
  rolesOf,
  stateChanges,
  StateTarget,
  threadLoaded,
  undoableReadAll,
} from './mailActions';
import { UndoBar } from './UndoBar';
import { useAccountRoles } from './Folders';
import { Icon } from '../icons';
import { hashFor } from '../router';
import '../styles/views.css';

addTexts({
  zh: {
    'bulk.selected': '已选 {{count}} 项',
    'bulk.selectAll': '选择已加载的全部邮件',
    'bulk.clear': '取消选择',
    'bulk.moveTitle': '把 {{count}} 项移到服务器上的“{{target}}”目录',
    'bulk.moveBody': '这会在邮件服务器上移动所选邮件（{{account}}）。之后可以撤销，把它们移回原处。',
    'bulk.anyAccount': '各自所在的账户',
    'bulk.notMovable': '所选邮件没有可以移动的服务器副本',
    'list.check': '选择',
    'list.hasAttachments': '有附件',
    'list.toRecipients': '发给 {{list}}',
    'list.noRecipients': '（无收件人）',
    'list.a11yChecked': '已选择',
    'list.toggleRead': '切换已读',
    'list.toggleStar': '切换星标',
    'list.readAllNoUndoTitle': '全部标为已读',
    'list.readAllNoUndoBody': '这个视图有 {{total}} 封邮件，标为已读后无法撤销。',
    'help.select': 'x：选择/取消选择当前邮件；Esc：取消全部选择；z：撤销上一步',
    'list.noAccount': '还没有添加邮箱账户，添加一个后即可同步邮件。',
  },
  en: {
    'bulk.selected': '{{count}} selected',
    'bulk.selectAll': 'Select all loaded messages',
    'bulk.clear': 'Clear selection',
    'bulk.moveTitle': 'Move {{count}} {{count|item|items}} to the server folder “{{target}}”',
    'bulk.moveBody': 'This moves the selected mail on the mail server ({{account}}). You can undo it afterwards to move them back.',
    'bulk.anyAccount': 'the account each is in',
    'bulk.notMovable': 'The selected mail has no copy on a server that can be moved',
    'list.check': 'Select',
    'list.hasAttachments': 'Has attachments',
    'list.toRecipients': 'To: {{list}}',
    'list.noRecipients': '(no recipients)',
    'list.a11yChecked': 'selected',
    'list.toggleRead': 'Toggle read',
    'list.toggleStar': 'Toggle star',
    'list.readAllNoUndoTitle': 'Mark all read',
    'list.readAllNoUndoBody': 'This view holds {{total}} {{total|message|messages}}; marking them read cannot be undone.',
    'help.select': 'x: select or unselect the current message; Esc: clear the selection; z: undo the last change',
    'list.noAccount': 'No mail account yet. Add one to sync your mail.',
  },
});

export const ROW_HEIGHT = 72;
export { PAGE_SIZE, prefetchFirstPage };
const OVERSCAN = 8;

export interface Row {
  key: string;
  id: number;
  msg: MessageSummary;
  thread?: ThreadItem;
}

export { stateChanges };

/** Beyond this many messages read-all does not collect what it changes, and says it cannot be undone. */
const READ_ALL_UNDO_MAX = 5000;
const COLLECT_PAGE = 200;

export interface ListTarget {
  id: number;
  account: string | null;
  nonce: number;
}

interface Props {
  query: Record<string, string>;
  version: number;
  selectedId: number | null;
  target: ListTarget | null;
  keyboard: boolean;
  /** The view's name, which the list is announced by. */
  label: string;
  /** The user's own addresses (lower case): their own mail is listed by its recipients. */
  own: Set<string>;
  /** The scope is a removed account whose mail is kept: no move on its server is offered. */
  removed?: boolean;
  /** The registry holds no account: the empty list says how to add one. */
  noAccount: boolean;
  onOpen: (id: number, row: Row | null) => void;
  /** Back to the first page after a deep link started further down. */
  onTop: () => void;
}

function rowDomId(id: number): string {
  return `message-row-${id}`;
}

function rowsOf(items: (MessageSummary | ThreadItem)[], grouping: string): Row[] {
  if (grouping === 'thread') {
    return (items as ThreadItem[]).map((th) => ({
      key: `t${th.thread_id}:${th.account ?? ''}`,
      id: th.latest.id,
      msg: th.latest,
      thread: th,
    }));
  }
  return (items as MessageSummary[]).map((m) => ({ key: `m${m.id}`, id: m.id, msg: m }));
}

/** Mail the user sent (every sender one of their addresses, or listed in Sent) is named by its recipients. */
function byRecipients(m: MessageSummary, own: Set<string>, sentView: boolean): boolean {
  return sentView || (m.from.length > 0 && m.from.every((a) => own.has(a.address.toLowerCase())));
}

/** Who a row names: the sender, or for one's own mail "To:" and its recipients. */
function rowPeople(m: MessageSummary, own: Set<string>, sentView: boolean): string {
  if (byRecipients(m, own, sentView)) {
    const to = [...(m.to ?? []), ...(m.cc ?? [])].map(addrName);
    return t('list.toRecipients', { list: to.join(', ') || t('list.noRecipients') });
  }
  return m.from.length ? addrName(m.from[0]) : '';
}

/**
 * Whether any member of a conversation is unread, from the members' states
 * the page knows (`latest` the shown member as it is now); the service's
 * answer stands until all of them are known, unless one became unread.
 */
function threadUnread(thread: ThreadItem, latest: MessageSummary, members: Map<number, MessageState>, becameUnread: boolean): boolean {
  const states = thread.message_ids.map((id) => (id === latest.id ? latest.state : members.get(id)));
  if (states.every((x) => x !== undefined)) return states.some((x) => !x!.is_read);
  return thread.has_unread || becameUnread;
}

export function MessageList({ query, version, selectedId, target, keyboard, label, own, removed = false, noAccount, onOpen, onTop }: Props) {
  const sentView = query.direction === 'sent';
  const [rows, setRows] = useState<Row[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [firstPage, setFirstPage] = useState(1);
  // Which query the shown rows answer, so "ready" never means stale rows.
  const [loadedKey, setLoadedKey] = useState('');
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const scroller = useRef<HTMLDivElement>(null);
  const abort = useRef<AbortController | null>(null);
  const loadingMore = useRef(false);
  const queryKey = JSON.stringify(query);
  const grouping = query.grouping ?? 'flat';
  const account = query.account ?? null;
  // Checked rows by key, and the row a shift-click extends from.
  const [checked, setChecked] = useState<Map<string, Row>>(new Map());
  const anchor = useRef<number>(-1);
  // Member states of conversations learned while acting on them or opening
  // them, so a folded row can tell whether any member is still unread; and
  // every change made on the page, which a conversation loaded before it
  // (its answer still on the way) does not show yet.
  const members = useRef(new Map<number, MessageState>());
  const changed = useRef(new Map<number, Partial<MessageState>>());
  const shown = useRef(rows);
  shown.current = rows;
  // A move is offered only to folders the scoped account's server has.
  const roleMap = useAccountRoles();
  const accountRoles = account ? roleMap[account] : undefined;

  const fetchPage = useCallback(
    (cursor: string | null, signal: AbortSignal) =>
      get<Page<MessageSummary | ThreadItem>>('/api/v2/messages', { ...query, limit: PAGE_SIZE, cursor }, signal),
    [queryKey],
  );

  const scrollToIndex = (index: number) => {
    const el = scroller.current;
    if (!el) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop || top + ROW_HEIGHT > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, top - el.clientHeight / 3);
      setScrollTop(el.scrollTop);
    }
  };

  // First page (or the deep link's page) whenever the view or the archive
  // changes. Asked for as the change is committed, not a frame later; an
  // answer already at hand (the page's opening request) then renders before
  // the first paint.
  useLayoutEffect(() => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setLoading(true);
    setError(null);
    setChecked(new Map());
    const run = async () => {
      let startCursor: string | null = null;
      let page = 1;
      let located: LocateAnswer | null = null;
      let targetGone = false;
      if (target) {
        try {
          located = await get<LocateAnswer>(
            `/api/v2/messages/${target.id}/locate`,
            { ...query, limit: PAGE_SIZE, target_account: target.account ?? undefined },
            ctl.signal,
          );
          if (located.found && located.cursors && located.page) {
            page = located.page;
            startCursor = located.cursors[page - 1] ?? null;
          }
        } catch (err) {
          if (ctl.signal.aborted) return;
          if (!isGone(err)) throw err;
          targetGone = true;
        }
      }
      const answer = await fetchPage(startCursor, ctl.signal);
      if (ctl.signal.aborted) return;
      const newRows = rowsOf(answer.items, grouping);
      setRows(newRows);
      setNext(answer.next_cursor);
      setTotal(answer.total);
      setFirstPage(page);
      setLoadedKey(queryKey);
      setLoading(false);
      if (target) {
        const index = located?.found ? (located.index_in_page ?? 0) : -1;
        const row = index >= 0 ? newRows[index] ?? null : null;
        onOpen(target.id, row);
        if (index >= 0) window.requestAnimationFrame(() => scrollToIndex(index));
        // No such message any more: the reader says so once; the address
        // stops naming it, so neither a refresh nor a reload asks again.
        if (targetGone) onTop();
      } else if (scroller.current) {
        scroller.current.scrollTop = 0;
        setScrollTop(0);
      }
    };
    run().catch((err) => {
      if (ctl.signal.aborted) return;
      setError(err);
      setLoadedKey(queryKey);
      setLoading(false);
      setRows([]);
      setTotal(null);
      setNext(null);
    });
    return () => ctl.abort();
  }, [queryKey, version, target?.nonce]);

  const loadMore = useCallback(() => {
    if (!next || loadingMore.current) return;
    loadingMore.current = true;
    const ctl = abort.current ?? new AbortController();
    fetchPage(next, ctl.signal)
      .then((answer) => {
        if (ctl.signal.aborted) return;
        setRows((old) => {
          const seen = new Set(old.map((r) => r.key));
          return old.concat(rowsOf(answer.items, grouping).filter((r) => !seen.has(r.key)));
        });
        setNext(answer.next_cursor);
        setTotal(answer.total);
      })
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      })
      .finally(() => {
        loadingMore.current = false;
      });
  }, [next, fetchPage]);

  // Apply read/star/hide changes made anywhere on the page. Every change is
  // taken as it comes (a bulk change sends one per message).
  const visibility = query.visibility ?? 'visible';
  useEffect(
    () =>
      stateChanges.subscribe((change) => {
        if (!change) return;
        changed.current.set(change.id, { ...changed.current.get(change.id), ...change.state });
        const known = members.current.get(change.id);
        if (known) members.current.set(change.id, { ...known, ...change.state });
        // Hidden (or shown again) it leaves a view that no longer holds it; a
        // conversation of several stays, the service regroups it on the next load.
        const hide = change.state.is_hidden;
        const leaves = hide !== undefined && visibility !== 'all' && hide !== (visibility === 'hidden');
        if (leaves) {
          const gone = (r: Row) => r.msg.id === change.id && (!r.thread || r.thread.message_ids.length <= 1);
          if (!shown.current.some(gone)) return;
          setRows((old) => old.filter((r) => !gone(r)));
          setTotal((n) => (n === null ? n : Math.max(0, n - 1)));
          setChecked((c) => new Map([...c].filter(([, r]) => !gone(r))));
          return;
        }
        setRows((old) =>
          old.map((r) => {
            const isLatest = r.msg.id === change.id;
            if (!isLatest && !(r.thread?.message_ids.includes(change.id) ?? false)) return r;
            const msg = isLatest ? { ...r.msg, state: { ...r.msg.state, ...change.state } } : r.msg;
            let thread = r.thread;
            if (thread && change.state.is_read !== undefined) {
              thread = { ...thread, latest: msg, has_unread: threadUnread(thread, msg, members.current, change.state.is_read === false) };
            } else if (thread) {
              thread = { ...thread, latest: msg };
            }
            return { ...r, msg, thread };
          }),
        );
      }),
    [visibility],
  );

  // A conversation opened in the reading pane names every member's state:
  // its folded row then follows them as they are read.
  useEffect(
    () =>
      threadLoaded.subscribe((loaded) => {
        if (!loaded) return;
        const ids = new Set<number>();
        for (const m of loaded) {
          members.current.set(m.id, { ...m.state, ...changed.current.get(m.id) });
          ids.add(m.id);
        }
        setRows((old) =>
          old.map((r) =>
            r.thread && r.thread.message_ids.some((id) => ids.has(id))
              ? { ...r, thread: { ...r.thread, has_unread: threadUnread(r.thread, r.msg, members.current, false) } }
              : r,
          ),
        );
      }),
    [],
  );

  /** Present states of everything the rows stand for (every member of a conversation). */
  async function targetsOf(list: Row[]): Promise<StateTarget[]> {
    const out: StateTarget[] = [];
    for (const row of list) {
      if (row.thread && row.thread.message_ids.length > 1) {
        const found = await memberStates(row.id, account ?? row.thread.account);
        for (const m of found) members.current.set(m.id, m.state);
        out.push(...found);
      } else {
        out.push({ id: row.id, state: row.msg.state });
      }
    }
    return out;
  }

  function toggleChecked(row: Row, index: number, range: boolean) {
    setChecked((old) => {
      const next = new Map(old);
      const on = !old.has(row.key);
      const from = range && anchor.current >= 0 ? Math.min(anchor.current, index) : index;
      const to = range && anchor.current >= 0 ? Math.max(anchor.current, index) : index;
      for (let i = from; i <= to; i++) {
        const r = rows[i];
        if (!r) continue;
        if (on) next.set(r.key, r);
        else next.delete(r.key);
      }
      return next;
    });
    anchor.current = index;
  }

  async function toggleStar(row: Row) {
    // A folded conversation is starred through the message it shows.
    await changeState([{ id: row.msg.id, state: row.msg.state }], { is_starred: !row.msg.state.is_starred });
  }

  async function toggleRead(row: Row) {
    if (row.thread && row.thread.message_ids.length > 1) {
      if (row.thread.has_unread) await changeState(await targetsOf([row]), { is_read: true });
      else await changeState([{ id: row.msg.id, state: row.msg.state }], { is_read: false });
      return;
    }
    await changeState([{ id: row.msg.id, state: row.msg.state }], { is_read: !row.msg.state.is_read });
  }

  /** The checked rows as they are now (states change while they stay checked). */
  const checkedRows = () => rows.filter((r) => checked.has(r.key));

  async function bulkState(change: Partial<MessageState>) {
    const list = checkedRows();
    try {
      const targets = await targetsOf(list);
      if (!(await changeState(targets, change))) return;
    } catch (err) {
      notify(errorText(err), 'error');
      return;
    }
    const hide = change.is_hidden;
    if (hide !== undefined && visibility !== 'all' && hide !== (visibility === 'hidden')) {
      // Whole conversations leave too; single messages have left already.
      const keys = new Set(list.filter((r) => r.thread && r.thread.message_ids.length > 1).map((r) => r.key));
      setRows((old) => old.filter((r) => !keys.has(r.key)));
      setTotal((n) => (n === null ? n : Math.max(0, n - keys.size)));
      setChecked(new Map());
    }
  }

  async function bulkMove(role: MoveRole) {
    const list = checkedRows();
    const ids = [...new Set(list.flatMap((r) => (r.thread ? r.thread.message_ids : [r.id])))];
    const ok = await askConfirm({
      title: t('bulk.moveTitle', { count: list.length, target: t(`move.${role}`) }),
      body: t('bulk.moveBody', { account: account ?? t('bulk.anyAccount') }),
      danger: role === 'trash' || role === 'junk',
    });
    if (!ok) return;
    const roles = await rolesOf(ids, account);
    // Of a conversation, only members that lie in a mailbox a move can reach
    // (not its sent replies, nor copies already there) go.
    const movable = ids.filter((id) => {
      const r = roles.get(id) ?? [];
      const single = list.some((row) => !row.thread && row.id === id);
      return single || r.some((x) => (MOVE_ROLES as readonly string[]).includes(x) && x !== role);
    });
    if (movable.length === 0) {
      notify(t('bulk.notMovable'), 'error');
      return;
    }
    if (await moveMessages(movable, role, account, roles)) setChecked(new Map());
  }

  // The observer's first report comes after the frame's own layout, before
  // it is painted; reading the height here would lay out the whole workbench
  // once more, before the first page's rows are in it.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 600);
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(rows.length, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);

  useEffect(() => {
    if (next && end >= rows.length - OVERSCAN) loadMore();
  }, [end, rows.length, next]);

  const indexOf = (id: number | null) =>
    id === null ? -1 : rows.findIndex((r) => r.id === id || (r.thread?.message_ids.includes(id) ?? false));
  const selectedIndex = indexOf(selectedId);

  // Keys pressed faster than the page re-renders must each move one row, so
  // the handler reads the selection it last chose, not the rendered one.
  const keySelection = useRef(selectedId);
  const renderedSelection = useRef(selectedId);
  if (renderedSelection.current !== selectedId) {
    renderedSelection.current = selectedId;
    keySelection.current = selectedId;
  }

  // j/k and arrows move through the list; Enter opens.
  useEffect(() => {
    if (!keyboard) return;
    const onKey = (e: KeyboardEvent) => {
      const tag = (e.target as HTMLElement | null)?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      // The page's own Escape handler has marked the key handled already;
      // the selection is cleared all the same.
      if (e.key === 'Escape' && checked.size > 0) {
        setChecked(new Map());
        return;
      }
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey) return;
      let index = indexOf(keySelection.current);
      if (e.key === 'x' && index >= 0 && rows[index]) {
        e.preventDefault();
        toggleChecked(rows[index], index, false);
        return;
      }
      if (e.key === 'j' || e.key === 'ArrowDown') index = Math.min(rows.length - 1, index + 1);
      else if (e.key === 'k' || e.key === 'ArrowUp') index = Math.max(0, index - 1);
      else if (e.key !== 'Enter' || index < 0) return;
      e.preventDefault();
      const row = rows[index];
      if (!row) return;
      keySelection.current = row.id;
      scrollToIndex(index);
      onOpen(row.id, row);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keyboard, rows, onOpen, checked]);

  /** The unread messages of the view, page by page; null when there are too many to keep. */
  async function unreadOfView(filter: Record<string, string>): Promise<{ ids: number[]; total: number } | null> {
    const ids: number[] = [];
    let cursor: string | null = null;
    let total = 0;
    do {
      const page: Page<MessageSummary> = await get<Page<MessageSummary>>('/api/v2/messages', {
        ...filter,
        grouping: 'flat',
        limit: COLLECT_PAGE,
        cursor,
      });
      total = page.total;
      if (total > READ_ALL_UNDO_MAX) return { ids: [], total };
      for (const m of page.items) if (!m.state.is_read) ids.push(m.id);
      cursor = page.next_cursor;
    } while (cursor);
    return { ids, total };
  }

  // Marks every message of this view read, on every page, not only the loaded
  // ones; what was unread is collected first, so that undo can put it back.
  async function readAll() {
    const { grouping: _g, ...filter } = query;
    try {
      const before = await unreadOfView(filter);
      const undoable = before !== null && before.total <= READ_ALL_UNDO_MAX;
      if (!undoable) {
        const ok = await askConfirm({
          title: t('list.readAllNoUndoTitle'),
          body: t('list.readAllNoUndoBody', { total: before?.total ?? 0 }),
        });
        if (!ok) return;
      }
      const answer = await request<{ matched: number; updated: number }>('POST', '/api/v2/messages/read-all', { query: filter });
      if (undoable) void undoableReadAll(before.ids, answer.updated);
      for (const id of members.current.keys()) members.current.set(id, { ...members.current.get(id)!, is_read: true });
      setRows((old) =>
        old.map((r) => ({ ...r, msg: { ...r.msg, state: { ...r.msg.state, is_read: true } }, thread: r.thread && { ...r.thread, has_unread: false } })),
      );
      if (!undoable || before.ids.length === 0) notify(t('list.readAllDone', { updated: answer.updated }));
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  const visible = rows.slice(start, end);
  const allChecked = rows.length > 0 && rows.every((r) => checked.has(r.key));
  const hiddenView = visibility === 'hidden';
  return (
    <section class="list" aria-label={label}>
      <h1 class="visually-hidden">{label}</h1>
      <div class="list-head">
        {/* The label is the box a finger taps on a phone. */}
        <label class="check-hit">
          <input
            type="checkbox"
            class="list-check-all"
            checked={allChecked}
            disabled={rows.length === 0}
            aria-label={t('bulk.selectAll')}
            onChange={() => setChecked(allChecked ? new Map() : new Map(rows.map((r) => [r.key, r])))}
            data-testid="select-all"
          />
        </label>
        {checked.size > 0 ? (
          <div class="bulk-bar" role="toolbar" aria-label={t('bulk.selected', { count: checked.size })} data-testid="bulk-bar">
            <span data-testid="bulk-count">{t('bulk.selected', { count: checked.size })}</span>
            <button type="button" onClick={() => void bulkState({ is_read: true })} data-testid="bulk-read">
              {t('msg.markRead')}
            </button>
            <button type="button" onClick={() => void bulkState({ is_read: false })} data-testid="bulk-unread">
              {t('msg.markUnread')}
            </button>
            <button type="button" onClick={() => void bulkState({ is_starred: true })} data-testid="bulk-star">
              {t('msg.star')}
            </button>
            <button type="button" onClick={() => void bulkState({ is_starred: false })} data-testid="bulk-unstar">
              {t('msg.unstar')}
            </button>
            <button type="button" onClick={() => void bulkState({ is_hidden: !hiddenView })} data-testid="bulk-hide">
              {hiddenView ? t('msg.unhide') : t('msg.hide')}
            </button>
            {!removed && (
              <select
                aria-label={t('msg.moveTo')}
                value=""
                onChange={(e) => {
                  const v = (e.currentTarget as HTMLSelectElement).value as MoveRole;
                  (e.currentTarget as HTMLSelectElement).value = '';
                  if (v) void bulkMove(v);
                }}
                data-testid="bulk-move"
              >
                <option value="">{t('msg.moveTo')}…</option>
                {MOVE_ROLES.filter((r) => query.mailbox_role !== r && (!accountRoles || accountRoles.includes(r))).map((r) => (
                  <option key={r} value={r}>
                    {t(`move.${r}`)}
                  </option>
                ))}
              </select>
            )}
            <button type="button" class="link" onClick={() => setChecked(new Map())} data-testid="bulk-clear">
              {t('bulk.clear')}
            </button>
          </div>
        ) : (
          <>
            <span data-testid="list-total">
              {total === null ? '' : t(grouping === 'thread' ? 'list.threads' : 'list.total', { total })}
            </span>
            {firstPage > 1 && (
              <button type="button" class="link" onClick={onTop} data-testid="list-top">
                ↑ {label}
              </button>
            )}
            {loading && <span class="muted">{t('list.loading')}</span>}
            {total !== null && total > 0 && (
              <button type="button" class="link push-right" onClick={() => void readAll()} data-testid="read-all">
                {t('list.readAll')}
              </button>
            )}
          </>
        )}
      </div>
      {error !== null && (
        <div class="error-box" role="alert" data-testid="list-error">
          {errorText(error)}
        </div>
      )}
      <div
        class="list-scroll"
        ref={scroller}
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)}
        data-testid="message-list"
        data-state={loading || loadedKey !== queryKey ? 'loading' : 'ready'}
        data-q={query.q ?? ''}
        data-query={queryKey}
        id="message-list"
        role="listbox"
        aria-label={label}
        aria-activedescendant={selectedIndex >= start && selectedIndex < end ? rowDomId(rows[selectedIndex].msg.id) : undefined}
        tabIndex={0}
      >
        <div class="list-spacer" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
          {visible.map((row, i) => {
            const index = start + i;
            const m = row.msg;
            const unread = row.thread ? row.thread.has_unread : !m.state.is_read;
            const count = row.thread ? row.thread.count : m.thread_count ?? 1;
            const selected = index === selectedIndex;
            const isChecked = checked.has(row.key);
            return (
              <div
                key={row.key}
                class={`row${unread ? ' unread' : ''}${selected ? ' selected' : ''}${isChecked ? ' checked' : ''}`}
                style={{ transform: `translateY(${index * ROW_HEIGHT}px)` }}
                role="option"
                id={rowDomId(m.id)}
                aria-selected={selected}
                aria-checked={isChecked}
                data-id={m.id}
                translate={false}
                data-testid="message-row"
                onClick={(e) => {
                  if (e.metaKey || e.ctrlKey || e.shiftKey) toggleChecked(row, index, e.shiftKey);
                  else onOpen(row.id, row);
                }}
              >
                {/* Pointer affordances; from the keyboard x, s and u do the same. */}
                <span
                  class={`row-check${isChecked ? ' on' : ''}`}
                  aria-hidden="true"
                  title={t('list.check')}
                  onClick={(e) => {
                    e.stopPropagation();
                    toggleChecked(row, index, e.shiftKey);
                  }}
                  data-testid="row-check"
                />
                <div class="row-main">
                  {/* The row is named by what it shows (so a name spoken is a
                      name seen); its states are said first, in words. */}
                  {(isChecked || unread || m.state.is_starred) && (
                    <span class="visually-hidden">
                      {[isChecked ? t('list.a11yChecked') : '', unread ? t('list.a11yUnread') : '', m.state.is_starred ? t('list.a11yStarred') : '']
                        .filter((p) => p !== '')
                        .join(', ')}
                      ,{' '}
                    </span>
                  )}
                  <div class="row-line">
                    <span class="row-from" dir="auto">
                      {rowPeople(m, own, sentView)}
                    </span>
                    {count > 1 && <span class="row-count">{count}</span>}
                    {m.attachment_count > 0 && (
                      <span class="row-clip" title={t('list.hasAttachments')}>
                        <Icon name="paperclip" />
                      </span>
                    )}
                    <span class="row-date">{m.sent_at ? shortDate(m.sent_at) : t('list.noDate')}</span>
                  </div>
                  <div class="row-subject" dir="auto">
                    {subjectText(m.subject)}
                  </div>
                  <div class="row-preview" dir="auto">
                    {m.preview}
                  </div>
                </div>
                <div class="row-toggles" aria-hidden="true">
                  <span
                    class={`row-toggle row-star${m.state.is_starred ? ' on' : ''}`}
                    title={t('list.toggleStar')}
                    onClick={(e) => {
                      e.stopPropagation();
                      void toggleStar(row);
                    }}
                    data-testid="row-star"
                    data-on={m.state.is_starred ? 'true' : 'false'}
                  >
                    <Icon name="star" filled={m.state.is_starred} />
                  </span>
                  <span
                    class={`row-toggle row-read${unread ? ' on' : ''}`}
                    title={t('list.toggleRead')}
                    onClick={(e) => {
                      e.stopPropagation();
                      void toggleRead(row).catch((err) => notify(errorText(err), 'error'));
                    }}
                    data-testid="row-read"
                    data-on={unread ? 'true' : 'false'}
                  >
                    <Icon name="dot" filled={unread} />
                  </span>
                </div>
              </div>
            );
          })}
        </div>
        {!loading && rows.length === 0 && error === null && (
          <div class="empty" data-testid="list-empty">
            {t('list.empty')}
            {noAccount && (
              <p class="empty-next">
                {t('list.noAccount')}{' '}
                <a href={hashFor('accounts', null, null, 'new')} class="button primary" data-testid="list-add-account">
                  {t('accounts.add')}
                </a>
              </p>
            )}
          </div>
        )}
      </div>
      <UndoBar keyboard={keyboard} />
    </section>
  );
}
