// The sidebar's mail folders: the counts beside the Unread, Starred and
// Outbox views, and under each account its folders (inbox, unread, sent,
// archive, junk, trash, then the account's own IMAP folders), which open the
// same views scoped to that account. Counts come from the service's built-in
// groups, in the scope shown, and follow every change of state made on the
// page; the unread count is also in the tab's title.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get } from '../api';
import { addTexts, t } from '../i18n';
import { hashFor, View } from '../router';
import { signal, useSignal } from '../signal';
import type { Account } from '../types';
import { stateChanges } from './mailActions';
import '../styles/views.css';

addTexts({
  zh: {
    'nav.unread': '未读邮件',
    'nav.starred': '星标邮件',
    'nav.trash': '已删除',
    'nav.archived': '归档',
    'nav.groups': '邮件组',
    'folders.title': '账户文件夹',
    'folders.count': '{{count}} 封',
    'folders.unreadCount': '{{count}} 封未读',
    'folders.waiting': '{{count}} 封待发',
  },
  en: {
    'nav.unread': 'Unread',
    'nav.starred': 'Starred',
    'nav.trash': 'Trash',
    'nav.archived': 'Archive',
    'nav.groups': 'Mail groups',
    'folders.title': 'Account folders',
    'folders.count': '{{count}} {{count|message|messages}}',
    'folders.unreadCount': '{{count}} unread',
    'folders.waiting': '{{count}} waiting',
  },
});

interface GroupCount {
  id: string;
  message_count: number;
  unread_count: number;
}

/** One IMAP folder of an account that the archive holds mail of. */
export interface AccountMailbox {
  account: string;
  name: string;
  role: string;
}

interface Counts {
  unread: number | null;
  starred: number | null;
  /** Mail waiting in the Outbox (failed, uncertain or scheduled). */
  outbox: number | null;
  /** Unread inbox mail per account address. */
  accounts: Record<string, number>;
  /** Each account's own folders (those of no special role), by address. */
  folders: Record<string, AccountMailbox[]>;
  /** The roles of the folders each account has on its server, by address. */
  roles: Record<string, string[]>;
}

const counts = signal<Counts>({ unread: null, starred: null, outbox: null, accounts: {}, folders: {}, roles: {} });

/** The folder roles each account's server has (inbox, archive, junk, trash…); an account not listed is not known yet. */
export function useAccountRoles(): Record<string, string[]> {
  return useSignal(counts).roles;
}

/** Roles the sidebar lists by their views; every other folder is listed by its name. */
const ROLE_VIEWS = new Set(['inbox', 'sent', 'drafts', 'archive', 'junk', 'trash']);

async function groupCounts(account: string | null): Promise<GroupCount[]> {
  const answer = await get<{ items: GroupCount[] }>('/api/v2/mail-groups', { account: account ?? undefined });
  return answer.items;
}

/** Loads the counts for the sidebar whenever the archive or a message state changes. */
function useCounts(accounts: Account[], scope: string | null, version: number): void {
  const [bump, setBump] = useState(0);
  useEffect(() => {
    let h = 0;
    const off = stateChanges.subscribe(() => {
      window.clearTimeout(h);
      h = window.setTimeout(() => setBump((n) => n + 1), 400);
    });
    return () => {
      off();
      window.clearTimeout(h);
    };
  }, []);
  const emails = accounts.map((a) => a.email.toLowerCase());
  const first = useRef(true);
  useEffect(() => {
    let live = true;
    const run = async () => {
      const [mine, ...perAccount] = await Promise.all([
        // A removed account's kept mail names no group view: no counts then.
        groupCounts(scope).catch((err) => {
          if (err instanceof ApiError && err.code === 'account.unknown') return [] as GroupCount[];
          throw err;
        }),
        ...emails.map((e) => groupCounts(e).catch(() => [] as GroupCount[])),
      ]);
      if (!live) return;
      const find = (items: GroupCount[], id: string) => items.find((g) => g.id === id);
      const byAccount: Record<string, number> = {};
      emails.forEach((e, i) => {
        const u = find(perAccount[i], 'unread');
        if (u) byAccount[e] = u.unread_count;
      });
      counts.set({
        ...counts.get(),
        unread: find(mine, 'unread')?.unread_count ?? null,
        starred: find(mine, 'starred')?.message_count ?? null,
        accounts: byAccount,
      });
    };
    // The first counts wait until the first list page has had the service to itself.
    const h = window.setTimeout(() => run().catch(() => undefined), first.current ? 500 : 0);
    first.current = false;
    return () => {
      live = false;
      window.clearTimeout(h);
    };
  }, [scope, version, bump, emails.join(',')]);
  // What waits in the Outbox and the accounts' own folders change with the
  // archive (a send, a sync), not with a message's read or star.
  useEffect(() => {
    let live = true;
    const run = async () => {
      const [outbox, mailboxes] = await Promise.all([
        get<{ items: unknown[] }>('/api/v2/drafts', { account: scope ?? undefined, status: 'frozen' })
          .then((d) => d.items.length)
          .catch(() => null),
        get<{ items: AccountMailbox[] }>('/api/v2/accounts/mailboxes')
          .then((d) => d.items)
          .catch(() => [] as AccountMailbox[]),
      ]);
      if (!live) return;
      const folders: Record<string, AccountMailbox[]> = {};
      const roles: Record<string, string[]> = {};
      for (const m of mailboxes) {
        if (!ROLE_VIEWS.has(m.role)) (folders[m.account] ??= []).push(m);
        (roles[m.account] ??= []).push(m.role);
      }
      counts.set({ ...counts.get(), outbox, folders, roles });
    };
    const h = window.setTimeout(() => run().catch(() => undefined), 500);
    return () => {
      live = false;
      window.clearTimeout(h);
    };
  }, [scope, version, emails.join(',')]);
}

/** A number beside a name; read out as words (", 9 unread"), shown as the bare number. */
function Count({ n, text, testid }: { n: number; text: string; testid?: string }) {
  return (
    <>
      <span class="nav-count" aria-hidden="true" data-testid={testid}>
        {n}
      </span>
      <span class="visually-hidden">, {text}</span>
    </>
  );
}

/** The count shown beside a view's name in the sidebar, for the views that have one. */
export function ViewCount({ view }: { view: View }) {
  const c = useSignal(counts);
  const n = view === 'unread' ? c.unread : view === 'starred' ? c.starred : view === 'outbox' ? c.outbox : null;
  if (n === null || n === 0) return null;
  const words = view === 'unread' ? 'folders.unreadCount' : view === 'outbox' ? 'folders.waiting' : 'folders.count';
  return <Count n={n} text={t(words, { count: n })} testid={`count-${view}`} />;
}

/** The tab's title: the unread count before the name, as mail programs show it. */
export function useUnreadTitle(): void {
  const c = useSignal(counts);
  useEffect(() => {
    document.title = c.unread ? `(${c.unread}) brevant` : 'brevant';
  }, [c.unread]);
}

const ACCOUNT_FOLDERS: View[] = ['inbox', 'unread', 'sent', 'archived', 'junk', 'trash'];

export function AccountFolders({ accounts, view, scope, folder, version }: { accounts: Account[]; view: View; scope: string | null; folder: string | null; version: number }) {
  useCounts(accounts, scope, version);
  const c = useSignal(counts);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  if (accounts.length === 0) return null;
  return (
    <section class="folders" aria-label={t('folders.title')} data-testid="account-folders">
      {accounts.map((a) => {
        const email = a.email.toLowerCase();
        // The account in scope shows its folders until the user folds them.
        const expanded = open[email] ?? scope === email;
        const unread = c.accounts[email] ?? 0;
        return (
          <div key={email} class="folder-account" data-account={email}>
            <button
              type="button"
              class="link block folder-toggle"
              aria-expanded={expanded}
              onClick={() => setOpen((o) => ({ ...o, [email]: !expanded }))}
              data-testid="folder-account"
            >
              <span class="folder-caret" aria-hidden="true">{expanded ? '▾' : '▸'}</span>
              <span class="folder-name">{a.label || a.email}</span>
              {unread > 0 && <Count n={unread} text={t('folders.unreadCount', { count: unread })} />}
            </button>
            {expanded && (
              <ul class="nav folder-list">
                {ACCOUNT_FOLDERS.map((f) => {
                  const active = view === f && scope === email;
                  return (
                    <li key={f}>
                      <a
                        href={hashFor(f, null, email)}
                        class={active ? 'active' : ''}
                        aria-current={active ? 'page' : undefined}
                        data-testid={`folder-${f}`}
                      >
                        {t(`nav.${f}`)}
                        {f === 'unread' && unread > 0 && <Count n={unread} text={t('folders.unreadCount', { count: unread })} />}
                      </a>
                    </li>
                  );
                })}
                {(c.folders[email] ?? []).map((m) => {
                  const active = view === 'folder' && scope === email && folder === m.name;
                  return (
                    <li key={`folder:${m.name}`}>
                      <a
                        href={hashFor('folder', null, email, m.name)}
                        class={active ? 'active' : ''}
                        aria-current={active ? 'page' : undefined}
                        translate={false}
                        data-testid="folder-own"
                        data-name={m.name}
                      >
                        {m.name}
                      </a>
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        );
      })}
    </section>
  );
}
