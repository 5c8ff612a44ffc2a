// The workbench: sidebar of views and accounts, search, the message list and
// the reading pane, the composer, sync progress. Views follow the location
// hash; the desktop shell drives the page through the same hash and through
// plain window events.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { get, SESSION_BACK_EVENT } from '../api';
import { errorText, getLang, Lang, setLang, t } from '../i18n';
import { hashFor, isMailboxView, MailboxView, parseHash, Route, View, groupingAllowed, listQuery } from '../router';
import { useSignal } from '../signal';
import { archiveChanged, archiveVersion, resumeSync, startSync, syncError, syncJob } from '../sync';
import { onJobFinished, resumeJobs } from '../jobs';
import { isFrameApp, pushMenuLabels } from '../bridge';
import { signOut } from '../auth';
import type { Account, DraftValue, RetainedAccount } from '../types';
import { ConfirmDialog, confirmState, Toasts, toasts, notify } from './Dialog';
import { ListTarget, MessageList, prefetchFirstPage, Row } from './MessageList';
import { AiPanel, MessageView, ComposeMode } from './MessageView';
import type { ComposeSeed } from './Compose';
import { adoptOrphan, holdTab, keptComposition } from './compose/kept';
import { lazy, preloadWhenIdle } from './lazy';
import { AccountFolders, useUnreadTitle, ViewCount } from './Folders';
import { GroupClaims } from './GroupClaims';
import type { MessageDetail } from '../types';
// The narrow-screen frame and plain words for mail-server failures.
import { NarrowBar } from './Narrow';
import { plainError } from '../plain_errors';
import { subjectText } from '../format';

// Everything but the mail views comes in chunks of its own (see lazy.tsx).
const Compose = lazy(() => import('./Compose').then((m) => m.Compose));
const Accounts = lazy(() => import('./Accounts').then((m) => m.Accounts));
const Outbox = lazy(() => import('./Outbox').then((m) => m.Outbox));
const Contacts = lazy(() => import('./Contacts').then((m) => m.Contacts));
const Groups = lazy(() => import('./Groups').then((m) => m.Groups));
const Health = lazy(() => import('./Health').then((m) => m.Health));
// The settings page lists the sections their modules register as they load.
const Settings = lazy(() =>
  Promise.all([
    import('./Settings'),
    import('./settings/AiSettings'),
    import('./settings/care'),
    import('./compose/Signatures'),
    import('./compose/Templates'),
    import('./compose/CloudLinks'),
  ]).then(([m]) => m.Settings),
);

const NAV: { view: View; key: string }[] = [
  { view: 'inbox', key: 'nav.inbox' },
  { view: 'unread', key: 'nav.unread' },
  { view: 'starred', key: 'nav.starred' },
  { view: 'sent', key: 'nav.sent' },
  { view: 'drafts', key: 'nav.drafts' },
  { view: 'outbox', key: 'nav.outbox' },
  { view: 'archive', key: 'nav.archive' },
  { view: 'junk', key: 'nav.junk' },
  { view: 'trash', key: 'nav.trash' },
  { view: 'hidden', key: 'nav.hidden' },
  { view: 'contacts', key: 'nav.contacts' },
  { view: 'groups', key: 'nav.groups' },
  { view: 'health', key: 'nav.health' },
  { view: 'accounts', key: 'nav.accounts' },
  { view: 'settings', key: 'nav.settings' },
];

/**
 * The pause after a key before a search starts, from the user's own pace: a
 * little longer than the slower of the last two gaps between keys, so a word
 * typed at an even pace asks once, after its last key; never shorter than
 * SEARCH_PAUSE_MIN_MS, never longer than SEARCH_PAUSE_MAX_MS (the first key
 * of a word waits the longest). A gap longer than that maximum is a pause
 * the user made, not typing.
 */
const SEARCH_PAUSE_MIN_MS = 90;
const SEARCH_PAUSE_MAX_MS = 180;

function searchPause(gaps: number[]): number {
  if (gaps.length === 0) return SEARCH_PAUSE_MAX_MS;
  return Math.min(SEARCH_PAUSE_MAX_MS, Math.max(SEARCH_PAUSE_MIN_MS, Math.round(Math.max(...gaps.slice(-2)) * 1.4)));
}

function useRoute(): Route {
  const [route, setRoute] = useState(() => parseHash(window.location.hash));
  useEffect(() => {
    const on = () => setRoute(parseHash(window.location.hash));
    window.addEventListener('hashchange', on);
    // A hash set between the first render and now sent its event to nobody.
    on();
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}

function SyncStatus() {
  const job = useSignal(syncJob);
  const err = useSignal(syncError);
  if (err) return <div class="sync-status error" data-testid="sync-status">{errorText(err)}</div>;
  if (!job) return null;
  const done = job.completed_mailboxes ?? 0;
  const total = job.total_mailboxes ?? 0;
  // The servers' count takes in what was left out (blocked senders, too
  // large, past the retention); what reached the archive is the rest.
  const blocked = job.skipped_blocked ?? 0;
  const oversized = job.skipped_oversized ?? 0;
  const expired = job.skipped_expired ?? 0;
  const fetched = Math.max(0, (job.fetched_total ?? 0) - blocked - oversized - expired);
  const skipped = [
    blocked > 0 ? t('sync.skippedBlocked', { count: blocked }) : '',
    oversized > 0 ? t('sync.skippedOversized', { count: oversized }) : '',
    expired > 0 ? t('sync.skippedExpired', { count: expired }) : '',
  ].filter((x) => x !== '');
  if (job.status === 'running') {
    return (
      <div class="sync-status" data-testid="sync-status" data-status="running">
        <div>{t('sync.running', { account: job.current_account ?? '', mailbox: job.current_mailbox ?? '' })}</div>
        <progress max={Math.max(total, 1)} value={done} data-testid="sync-progress" />
        <div class="muted">{t('sync.progress', { done, total, fetched })}</div>
      </div>
    );
  }
  const passed = job.skipped_unreadable ?? 0;
  return (
    <div class={`sync-status${job.status === 'failed' ? ' error' : ''}`} data-testid="sync-status" data-status={job.status}>
      {job.status === 'failed' ? t('sync.failed', { error: plainError(job.error ?? '') }) : t('sync.done', { fetched })}
      {job.status !== 'failed' && skipped.length > 0 && (
        <div class="muted" data-testid="sync-skipped">
          {t('sync.leftOut', { list: skipped.join(t('sync.listJoin')) })}
        </div>
      )}
      {passed > 0 && (
        <div class="muted" data-testid="sync-unreadable">
          {t('sync.unreadablePassed', { count: passed })}
        </div>
      )}
    </div>
  );
}

function Drafts({ account, onOpen, version }: { account: string | null; onOpen: (id: number) => void; version: number }) {
  const [items, setItems] = useState<DraftValue[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    get<{ items: DraftValue[] }>('/api/v2/drafts', { account: account ?? undefined, status: 'editing' })
      .then((d) => setItems(d.items))
      .catch(setError);
  }, [account, version]);
  return (
    <section class="page" data-testid="drafts">
      <header class="page-head">
        <h1>{t('nav.drafts')}</h1>
      </header>
      {error !== null && <div class="error-box">{errorText(error)}</div>}
      {items && items.length === 0 && <p class="empty">{t('drafts.empty')}</p>}
      <ul class="cards">
        {(items ?? []).map((d) => (
          <li key={d.id} class="card">
            <button type="button" class="link block" onClick={() => onOpen(d.id)} data-testid="draft-item">
              <strong translate={false}>{subjectText(d.subject)}</strong>
              <div class="muted" translate={false}>
                {d.to.join(', ')} · {d.account ?? ''}
              </div>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Help({ onClose }: { onClose: () => void }) {
  return (
    <div class="overlay" onClick={onClose}>
      <div class="dialog" role="dialog" aria-label={t('help.title')} data-testid="help">
        <h2>{t('help.title')}</h2>
        <ul class="plain">
          {['help.nextPrev', 'help.open', 'help.search', 'help.compose', 'help.reply', 'help.star', 'help.select', 'help.sidebar', 'help.escape'].map((k) => (
            <li key={k}>{t(k)}</li>
          ))}
        </ul>
      </div>
    </div>
  );
}

export function App({ onSignedOut }: { onSignedOut: () => void }) {
  const route = useRoute();
  const version = useSignal(archiveVersion);
  const confirm = useSignal(confirmState);
  const toastList = useSignal(toasts);
  const [lang, setLangState] = useState<Lang>(getLang());
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [retained, setRetained] = useState<RetainedAccount[]>([]);
  // Whether the registry was read: an empty list then means no account yet.
  const [accountsKnown, setAccountsKnown] = useState(false);
  const [scope, setScope] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [q, setQ] = useState('');
  const [threaded, setThreaded] = useState(false);
  const [openId, setOpenId] = useState<number | null>(null);
  const [target, setTarget] = useState<ListTarget | null>(null);
  // What was being written when the sign-in ended and the page reloaded comes back.
  const [compose, setCompose] = useState<ComposeSeed | null>(() => {
    const kept = keptComposition();
    return kept ? { kind: 'kept', kept } : null;
  });
  // Text a closed tab left unsaved is taken up here, when no other tab holds it.
  useEffect(() => {
    holdTab();
    if (keptComposition()) return;
    void adoptOrphan().then((kept) => {
      if (kept) setCompose((c) => c ?? { kind: 'kept', kept });
    });
  }, []);
  const [sidebar, setSidebar] = useState(true);
  const [help, setHelp] = useState(false);
  // The sidebar as a drawer on narrow screens (see Narrow.tsx); the
  // composer, once open, is not to be covered by it.
  const [navOpen, setNavOpen] = useState(false);
  useEffect(() => {
    if (compose) setNavOpen(false);
  }, [compose]);
  const composing = useRef(false);
  composing.current = compose !== null;
  // New mail while one is being written: that one comes to the front and
  // says so; it is neither replaced nor left silent.
  const newMail = useCallback(() => {
    if (!composing.current) {
      setCompose({ kind: 'new' });
      return;
    }
    document.querySelector<HTMLElement>('[data-testid="composer"] [data-testid="compose-body"]')?.focus();
    notify(t('compose.alreadyOpen'));
  }, []);
  const searchRef = useRef<HTMLInputElement>(null);
  const imeActive = useRef(false);
  // The search starts from the input's own events rather than from an effect
  // of the re-render, which would wait for the next frame first.
  const searchTimer = useRef(0);
  // When the last keys came, for the pause that follows the user's pace.
  const keyTimes = useRef<number[]>([]);
  const typed = useRef('');
  const pauseAfterKey = () => {
    const now = performance.now();
    const times = [...keyTimes.current.filter((x) => now - x <= SEARCH_PAUSE_MAX_MS * 2), now].slice(-3);
    keyTimes.current = times;
    return searchPause(times.slice(1).map((x, i) => x - times[i]));
  };
  // What the list would ask for a search now, from the latest render.
  const listFor = useRef<(text: string) => Record<string, string> | null>(() => null);
  const searchNow = (text: string) => {
    // The first page leaves as the pause ends, not once the page has
    // rendered for the new text; the list takes that answer over.
    const query = listFor.current(text.trim());
    if (query) prefetchFirstPage(query, true);
    setQ(text.trim());
  };
  const searchAfter = (text: string, pause: number) => {
    window.clearTimeout(searchTimer.current);
    if (pause === 0) searchNow(text);
    else searchTimer.current = window.setTimeout(() => searchNow(text), pause);
  };
  useEffect(() => () => window.clearTimeout(searchTimer.current), []);
  const nonce = useRef(0);
  // Preact keeps an event name's case unless the element has a matching
  // lower-case property, which composition events lack: written in
  // camel case they would listen for "CompositionStart" and never fire.
  const imeHandlers = {
    oncompositionstart: () => (imeActive.current = true),
    // A committed word is what the user meant to type: no pause.
    oncompositionend: (e: CompositionEvent) => {
      imeActive.current = false;
      const text = (e.currentTarget as HTMLInputElement).value;
      typed.current = text;
      setSearch(text);
      searchAfter(text, 0);
    },
  };

  // The other views' chunks, fetched once the page is idle after opening.
  useEffect(() => preloadWhenIdle([Compose, Accounts, Outbox, Contacts, Groups, Health, Settings, AiPanel]), []);

  const loadAccounts = useCallback(() => {
    get<{ items: Account[]; registry_error?: string | null }>('/api/v2/accounts')
      .then((a) => {
        setAccounts(a.items);
        // A file that cannot be read lists none, which is no first start.
        setAccountsKnown(!a.registry_error);
      })
      .catch(() => setAccounts([]));
    // Removed accounts whose mail is kept stay a scope to read that mail in.
    get<{ items: RetainedAccount[] }>('/api/v2/accounts/retained')
      .then((r) => setRetained(r.items))
      .catch(() => setRetained([]));
  }, []);
  useEffect(loadAccounts, []);
  // Signed in again: what the views showed may have been refused meanwhile.
  useEffect(() => {
    const back = () => {
      loadAccounts();
      archiveChanged();
    };
    window.addEventListener(SESSION_BACK_EVENT, back);
    return () => window.removeEventListener(SESSION_BACK_EVENT, back);
  }, []);
  // Long work started before a reload is found again from the service.
  useEffect(() => {
    void resumeSync();
    resumeJobs();
    // Re-derived messages and new summaries change what the lists show.
    return onJobFinished(() => archiveChanged());
  }, []);

  // Deep links: "#/archive?id=…&acct=…" opens that message within the scope.
  useEffect(() => {
    if (route.acct !== null) setScope(route.acct === '' ? null : route.acct);
    if (route.id !== null && isMailboxView(route.view)) {
      nonce.current += 1;
      setTarget({ id: route.id, account: route.acct || null, nonce: nonce.current });
      setOpenId(route.id);
    } else if (route.id === null) {
      setTarget(null);
    }
  }, [route.view, route.id, route.acct]);

  // Page events sent by the desktop shell.
  useEffect(() => {
    const onAccount = (e: Event) => {
      const acct = (e as CustomEvent).detail?.account;
      setScope(typeof acct === 'string' && acct.trim() !== '' ? acct.trim().toLowerCase() : null);
    };
    const onRefresh = () => archiveChanged();
    const onCompose = () => newMail();
    const onSync = () => void startSync();
    const onSidebar = () => setSidebar((s) => !s);
    const onHelp = () => setHelp(true);
    const table: [string, EventListener][] = [
      ['archive-account-selected', onAccount],
      ['archive-deep-linked', onRefresh],
      ['archive-sync-finished', onRefresh],
      ['menu-compose', onCompose],
      ['menu-sync-now', onSync],
      ['menu-toggle-sidebar', onSidebar],
      ['menu-help', onHelp],
    ];
    for (const [name, fn] of table) window.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of table) window.removeEventListener(name, fn);
    };
  }, []);

  useEffect(() => {
    pushMenuLabels(lang);
  }, [lang]);

  // Global shortcuts.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || confirmState.get()) return;
      const tag = (e.target as HTMLElement | null)?.tagName;
      const typing = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
      // While a mail is written only its own keys count, and `c`, which brings it to the front.
      if (composing.current) {
        if (!typing && e.key === 'c') {
          e.preventDefault();
          newMail();
        }
        return;
      }
      if (typing) {
        if (e.key === 'Escape') (e.target as HTMLElement).blur();
        return;
      }
      if (e.key === '/') searchRef.current?.focus();
      else if (e.key === 'c') newMail();
      else if (e.key === '[') setSidebar((s) => !s);
      else if (e.key === '?') setHelp(true);
      else if (e.key === 'Escape') {
        setHelp(false);
        if (document.querySelector('.app.nav-open')) {
          setNavOpen(false);
          document.querySelector<HTMLElement>('.menu-button')?.focus();
        }
      }
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const view = route.view;
  const mailbox = isMailboxView(view) ? (view as MailboxView) : null;
  const folder = view === 'folder' ? route.item : null;
  const own = useMemo(() => new Set(accounts.map((a) => a.email.toLowerCase())), [accounts]);
  // A removed account whose mail is kept: only what works on kept mail is offered in its scope.
  const removedScope = scope !== null && retained.some((r) => r.email === scope) && !own.has(scope);
  const query: Record<string, string> = mailbox ? listQuery(mailbox, threaded, q, scope, folder) : {};
  // Only a new query makes the list ask; a deep link's target is first
  // located, and its page may not be the first.
  listFor.current = (text) => (mailbox && target === null && text !== q ? listQuery(mailbox, threaded, text, scope, folder) : null);
  const viewTitle = folder ?? t(`nav.${view}`);
  useUnreadTitle();

  const openMessage = useCallback((id: number, _row: Row | null) => {
    setOpenId(id);
  }, []);

  const startCompose = useCallback(
    (mode: ComposeMode, detail: MessageDetail) => setCompose({ kind: mode, source: detail, scope }),
    [scope],
  );

  const changeLang = () => {
    const next: Lang = lang === 'zh' ? 'en' : 'zh';
    setLang(next);
    setLangState(next);
  };

  // Narrow screens show the list or the open message, not both.
  const backToList = () => {
    setOpenId(null);
    if (route.id !== null) window.location.hash = hashFor(view);
    window.requestAnimationFrame(() => document.querySelector<HTMLElement>('.list-scroll')?.focus());
  };

  const frame = isFrameApp();
  const fit = `${mailbox && openId !== null ? ' has-message' : ''}${navOpen ? ' nav-open' : ''}`;
  return (
    <div class={`app${frame ? ' frame-app' : ''}${sidebar ? '' : ' no-sidebar'}${fit}`} data-lang={lang}>
      <a
        href={mailbox ? '#message-list' : '#main'}
        class="skip-link"
        onClick={(e) => {
          // The hash is the page's route: the focus moves without it.
          e.preventDefault();
          document.getElementById(mailbox ? 'message-list' : 'main')?.focus();
        }}
        data-testid="skip-link"
      >
        {mailbox ? t('a11y.skipToList') : t('a11y.skipToMain')}
      </a>
      {frame && <div class="titlebar" aria-hidden="true" />}
      {!frame && (
        <header class="topstrip">
          <span class="brand">brevant</span>
        </header>
      )}
      <div class="workbench">
        {sidebar && (
          <nav class="sidebar" id="sidebar" aria-label={t('nav.views')}>
            <button type="button" class="primary compose-button" onClick={newMail} data-testid="compose">
              {t('nav.compose')}
            </button>
            <ul class="nav" onClick={() => setNavOpen(false)}>
              {NAV.map((n) => (
                <li key={n.view}>
                  <a href={hashFor(n.view)} class={view === n.view ? 'active' : ''} data-testid={`nav-${n.view}`}>
                    {t(n.key)}
                    <ViewCount view={n.view} />
                  </a>
                </li>
              ))}
            </ul>
            <AccountFolders accounts={accounts} view={view} scope={scope} folder={folder} version={version} />
            <label class="scope">
              <span>{t('nav.accounts')}</span>
              <select
                value={scope ?? ''}
                onChange={(e) => setScope((e.currentTarget as HTMLSelectElement).value || null)}
                data-testid="scope"
              >
                <option value="">{t('nav.allAccounts')}</option>
                {accounts.map((a) => (
                  <option key={a.email} value={a.email}>
                    {a.label || a.email}
                  </option>
                ))}
                {retained.map((r) => (
                  <option key={r.email} value={r.email}>
                    {t('nav.retainedAccount', { email: r.email })}
                  </option>
                ))}
                {scope && !accounts.some((a) => a.email === scope) && !retained.some((r) => r.email === scope) && <option value={scope}>{scope}</option>}
              </select>
            </label>
            {!removedScope && (
              <button type="button" onClick={() => void startSync()} data-testid="sync-now">
                {t('nav.syncNow')}
              </button>
            )}
            <SyncStatus />
            <div class="sidebar-foot">
              <button type="button" class="link" onClick={changeLang} lang={lang === 'zh' ? 'en' : 'zh-CN'} data-testid="lang">
                {t('lang.switch')}
              </button>
              <button
                type="button"
                class="link"
                onClick={() => {
                  void signOut().then(onSignedOut);
                }}
              >
                {t('logout')}
              </button>
            </div>
          </nav>
        )}
        {navOpen && <div class="nav-backdrop" onClick={() => setNavOpen(false)} />}
        <main class="main" id="main" tabIndex={-1}>
          <NarrowBar
            title={viewTitle}
            open={navOpen}
            onToggle={() => {
              setSidebar(true);
              setNavOpen((o) => !o);
              // Into the drawer, at the current view.
              window.requestAnimationFrame(() =>
                document.querySelector<HTMLElement>('.app.nav-open #sidebar .nav a.active, .app.nav-open #sidebar .nav a')?.focus(),
              );
            }}
          />
          {mailbox && (
            <>
              <div class="searchbar">
                <input
                  ref={searchRef}
                  type="search"
                  value={search}
                  maxLength={200}
                  placeholder={t('search.placeholder')}
                  onInput={(e) => {
                    // After a pause that follows the typing pace; never in the
                    // middle of an IME composition. Text that came whole (pasted,
                    // filled in) is what the user meant: no pause.
                    const text = (e.currentTarget as HTMLInputElement).value;
                    const whole = Math.abs(text.length - typed.current.length) > 1;
                    typed.current = text;
                    setSearch(text);
                    if (imeActive.current) window.clearTimeout(searchTimer.current);
                    else if (whole) {
                      keyTimes.current = [];
                      searchAfter(text, 0);
                    } else searchAfter(text, pauseAfterKey());
                  }}
                  {...imeHandlers}
                  data-testid="search"
                />
                {groupingAllowed(mailbox) && (
                  <label class="inline">
                    <input type="checkbox" checked={threaded} onChange={(e) => setThreaded((e.currentTarget as HTMLInputElement).checked)} data-testid="grouping" />
                    <span>{t('list.grouping')}</span>
                  </label>
                )}
              </div>
              {mailbox === 'inbox' && <GroupClaims account={scope} version={version} />}
              <div class="split">
                <MessageList
                  query={query}
                  version={version}
                  selectedId={openId}
                  target={target}
                  keyboard={!compose && !confirm && !help}
                  label={viewTitle}
                  own={own}
                  removed={removedScope}
                  noAccount={accountsKnown && accounts.length === 0}
                  onOpen={openMessage}
                  onTop={() => {
                    setTarget(null);
                    if (route.id !== null) window.location.hash = hashFor(view);
                  }}
                />
                {openId !== null ? (
                  <MessageView
                    id={openId}
                    account={scope}
                    removed={removedScope}
                    version={version}
                    onCompose={startCompose}
                    onOpen={(id) => setOpenId(id)}
                    onBack={backToList}
                    onOutOfScope={() => {
                      backToList();
                      notify(t('msg.outOfScope', { account: scope ?? '' }));
                    }}
                  />
                ) : (
                  <section class="reader empty-reader">
                    <p class="muted">{t('list.select')}</p>
                  </section>
                )}
              </div>
            </>
          )}
          {view === 'drafts' && <Drafts account={scope} version={version} onOpen={(id) => setCompose({ kind: 'draft', id })} />}
          {view === 'outbox' && <Outbox account={scope} version={version} onEdit={(id) => setCompose({ kind: 'draft', id })} />}
          {view === 'accounts' && <Accounts key={route.item ?? ''} onChanged={loadAccounts} adding={route.item === 'new'} />}
          {view === 'settings' && <Settings />}
          {view === 'contacts' && <Contacts account={scope} selected={route.item} version={version} />}
          {view === 'groups' && <Groups account={scope} selected={route.item} version={version} />}
          {view === 'health' && <Health />}
        </main>
      </div>
      {compose && (
        <Compose
          key={JSON.stringify(compose.kind === 'draft' ? compose : compose.kind)}
          seed={compose}
          onClose={() => {
            setCompose(null);
            archiveChanged();
          }}
        />
      )}
      {help && <Help onClose={() => setHelp(false)} />}
      {confirm && <ConfirmDialog req={confirm} />}
      <Toasts list={toastList} />
    </div>
  );
}

export { notify };
