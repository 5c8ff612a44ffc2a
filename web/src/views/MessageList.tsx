// The message list: keyset pages loaded as the user scrolls, rendered as a
// window of fixed-height rows so that a 100,000-message archive costs only
// the rows on screen. Flat or folded into conversations. Deep links locate
// the page that holds the target and load from there.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, prefetch, request } from '../api';
import { errorText, t } from '../i18n';
import { addrName, shortDate } from '../format';
import { signal, useSignal } from '../signal';
import { notify } from './Dialog';
import type { LocateAnswer, MessageState, MessageSummary, Page, ThreadItem } from '../types';

export const ROW_HEIGHT = 72;
export const PAGE_SIZE = 50;
const OVERSCAN = 8;

export interface Row {
  key: string;
  id: number;
  msg: MessageSummary;
  thread?: ThreadItem;
}

/** Local state changes made elsewhere (the reading pane), applied to loaded rows. */
export const stateChanges = signal<{ id: number; state: Partial<MessageState> } | null>(null);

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
  onOpen: (id: number, row: Row | null) => void;
  /** Back to the first page after a deep link started further down. */
  onTop: () => void;
}

function rowDomId(id: number): string {
  return `message-row-${id}`;
}

/** Asks for a view's first page before the list is on screen to ask itself. */
export function prefetchFirstPage(query: Record<string, string>): void {
  prefetch('/api/v2/messages', { ...query, limit: PAGE_SIZE, cursor: null });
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

export function MessageList({ query, version, selectedId, target, keyboard, label, onOpen, onTop }: Props) {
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
  const change = useSignal(stateChanges);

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

  // First page (or the deep link's page) whenever the view or the archive changes.
  useEffect(() => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setLoading(true);
    setError(null);
    const run = async () => {
      let startCursor: string | null = null;
      let page = 1;
      let located: LocateAnswer | null = null;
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
          if (!(err instanceof ApiError && err.status === 404)) throw err;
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

  // Apply read/star/hide changes made in the reading pane.
  useEffect(() => {
    if (!change) return;
    // Hidden (or shown again) it leaves a view that no longer holds it; a
    // conversation of several stays, the service regroups it on the next load.
    const visibility = query.visibility ?? 'visible';
    const hide = change.state.is_hidden;
    const leaves = hide !== undefined && visibility !== 'all' && hide !== (visibility === 'hidden');
    if (leaves) {
      const gone = (r: Row) => r.msg.id === change.id && (!r.thread || r.thread.message_ids.length <= 1);
      if (rows.some(gone)) {
        setRows((old) => old.filter((r) => !gone(r)));
        setTotal((n) => (n === null ? n : Math.max(0, n - 1)));
      }
      return;
    }
    setRows((old) =>
      old.map((r) =>
        r.msg.id === change.id
          ? {
              ...r,
              msg: { ...r.msg, state: { ...r.msg.state, ...change.state } },
              thread: r.thread && change.state.is_read === false ? { ...r.thread, has_unread: true } : r.thread,
            }
          : r,
      ),
    );
  }, [change]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 600);
    measure();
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
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey) return;
      const tag = (e.target as HTMLElement | null)?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      let index = indexOf(keySelection.current);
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
  }, [keyboard, rows, onOpen]);

  // Marks every message of this view read, on every page, not only the loaded ones.
  async function readAll() {
    const { grouping: _g, ...filter } = query;
    try {
      const answer = await request<{ matched: number; updated: number }>('POST', '/api/v2/messages/read-all', { query: filter });
      setRows((old) =>
        old.map((r) => ({ ...r, msg: { ...r.msg, state: { ...r.msg.state, is_read: true } }, thread: r.thread && { ...r.thread, has_unread: false } })),
      );
      notify(t('list.readAllDone', { updated: answer.updated }));
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  const visible = rows.slice(start, end);
  return (
    <section class="list" aria-label={label}>
      <div class="list-head">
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
            return (
              <div
                key={row.key}
                class={`row${unread ? ' unread' : ''}${selected ? ' selected' : ''}`}
                style={{ transform: `translateY(${index * ROW_HEIGHT}px)` }}
                role="option"
                id={rowDomId(m.id)}
                aria-selected={selected}
                aria-label={[
                  unread ? t('list.a11yUnread') : '',
                  m.state.is_starred ? t('list.a11yStarred') : '',
                  m.from.length ? addrName(m.from[0]) : '',
                  m.subject || t('list.noSubject'),
                  m.sent_at ? shortDate(m.sent_at) : t('list.noDate'),
                ]
                  .filter((p) => p !== '')
                  .join(', ')}
                data-id={m.id}
                data-testid="message-row"
                onClick={() => onOpen(row.id, row)}
              >
                <div class="row-line">
                  <span class="row-from">{m.from.length ? addrName(m.from[0]) : ''}</span>
                  {count > 1 && <span class="row-count">{count}</span>}
                  {m.state.is_starred && <span class="row-star" aria-label={t('msg.star')}>★</span>}
                  {m.attachment_count > 0 && <span class="row-clip">📎</span>}
                  <span class="row-date">{m.sent_at ? shortDate(m.sent_at) : t('list.noDate')}</span>
                </div>
                <div class="row-subject">{m.subject || t('list.noSubject')}</div>
                <div class="row-preview">{m.preview}</div>
              </div>
            );
          })}
        </div>
        {!loading && rows.length === 0 && error === null && <div class="empty">{t('list.empty')}</div>}
      </div>
    </section>
  );
}
