// Hash routes: "#/<view>" with an optional query, e.g. "#/archive?id=42&acct=a%40b.c".

// "folder" is one of an account's own IMAP folders: `acct` names the account and `item` the folder.
export const MAILBOX_VIEWS = ['inbox', 'sent', 'archive', 'junk', 'hidden', 'unread', 'starred', 'trash', 'archived', 'folder'] as const;
export type MailboxView = (typeof MAILBOX_VIEWS)[number];
export const OTHER_VIEWS = ['drafts', 'outbox', 'accounts', 'settings', 'contacts', 'groups', 'health'] as const;
export type View = MailboxView | (typeof OTHER_VIEWS)[number];

export interface Route {
  view: View;
  id: number | null;
  acct: string | null;
  /** The selected entry of a non-mailbox view (a contact's address, a group's id). */
  item: string | null;
}

export function parseHash(hash: string): Route {
  const raw = hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  const name = (q >= 0 ? raw.slice(0, q) : raw).replace(/\/+$/, '');
  const params = new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '');
  const known = [...MAILBOX_VIEWS, ...OTHER_VIEWS] as readonly string[];
  const view = (known.includes(name) ? name : 'inbox') as View;
  const idText = params.get('id');
  const id = idText !== null && /^[0-9]+$/.test(idText) ? Number(idText) : null;
  // acct present but empty means all accounts; absent means "keep the scope".
  const acct = params.has('acct') ? (params.get('acct') ?? '').trim().toLowerCase() : null;
  const item = params.get('item');
  return { view, id, acct, item: item === null || item === '' ? null : item };
}

export function isMailboxView(v: View): v is MailboxView {
  return (MAILBOX_VIEWS as readonly string[]).includes(v);
}

export function hashFor(view: View, id?: number | null, acct?: string | null, item?: string | null): string {
  const sp = new URLSearchParams();
  if (id !== undefined && id !== null) sp.set('id', String(id));
  if (acct !== undefined && acct !== null) sp.set('acct', acct);
  if (item !== undefined && item !== null && item !== '') sp.set('item', item);
  const s = sp.toString();
  return `#/${view}${s ? `?${s}` : ''}`;
}

/** Query filter of each mailbox view for the list routes; `folder` is the folder's name for that view. */
export function filterFor(view: MailboxView, folder: string | null = null): Record<string, string> {
  switch (view) {
    case 'folder':
      return { mailbox: folder ?? '' };
    case 'inbox':
      return { mailbox_role: 'inbox' };
    case 'sent':
      return { direction: 'sent' };
    case 'junk':
      return { mailbox_role: 'junk' };
    case 'hidden':
      return { visibility: 'hidden' };
    case 'unread':
      return { group: 'unread' };
    case 'starred':
      return { group: 'starred' };
    case 'trash':
      return { mailbox_role: 'trash' };
    case 'archived':
      return { mailbox_role: 'archive' };
    case 'archive':
      return {};
  }
}

/** Junk and trash are never grouped into conversations by the service. */
export function groupingAllowed(view: MailboxView): boolean {
  return view !== 'junk' && view !== 'trash';
}

/** The list's query for a mailbox view (paging added by the list itself). */
export function listQuery(view: MailboxView, threaded: boolean, q: string, scope: string | null, folder: string | null = null): Record<string, string> {
  const grouping = threaded && groupingAllowed(view) ? 'thread' : 'flat';
  const query: Record<string, string> = { ...filterFor(view, folder), grouping };
  if (q) query.q = q;
  if (scope) query.account = scope;
  return query;
}
