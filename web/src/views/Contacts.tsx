// The address book: contacts derived from the archive (searchable, narrowed
// to one organisation), one contact's detail with recent mail and frequent
// co-correspondents, and the contact's AI profile, read from the cache and
// generated only when the user asks. The selected contact is in the hash
// ("#/contacts?item=<address>"), so a citation or a link can open it.

import { useEffect, useState } from 'preact/hooks';
import { get, request } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { longDate, shortDate, subjectText } from '../format';
import { hashFor } from '../router';
import type { Contact, ContactDetail, ContactProfile, Organisation } from '../types';
import '../styles/people.css';

addTexts({
  zh: {
    'contacts.search': '搜索姓名或邮箱',
    'contacts.allDomains': '全部机构',
    'contacts.domain': '按机构筛选',
    'contacts.publicDomains': '公共邮箱',
    'contacts.total': '共 {{total}} 位联系人',
    'contacts.more': '显示更多',
    'contacts.refine': '只显示前 {{shown}} 位，请用搜索缩小范围',
    'contacts.empty': '没有联系人',
    'contacts.select': '选择一位联系人查看详情',
    'contacts.counts': '来信 {{from}} · 收信 {{to}} · 共 {{total}} 封',
    'contacts.unread': '{{count}} 封未读',
    'contacts.blocked': '已列入黑名单',
    'contacts.firstSeen': '首次往来',
    'contacts.lastSeen': '最近往来',
    'contacts.aliases': '曾用名',
    'contacts.keywords': '主题关键词',
    'contacts.recent': '最近邮件',
    'contacts.sideFrom': '来信',
    'contacts.sideTo': '去信',
    'contacts.related': '常一起往来',
    'contacts.shared': '{{count}} 封',
    'contacts.profile': 'AI 画像',
    'contacts.profileNone': '还没有该联系人的画像，或画像生成后又有了新的往来邮件。',
    'contacts.profileMake': '生成画像',
    'contacts.profileRedo': '重新生成',
    'contacts.profileBusy': '正在分析往来邮件…',
    'contacts.profileTopics': '常谈话题',
    'contacts.profileMeta': '依据 {{count}} 封邮件 · {{model}} · {{at}}',
    'contacts.profileTruncated': '只分析了最近的邮件',
    'contact.notFound': '联系人不存在或没有往来邮件：{{address}}',
    'contactProfile.noCorrespondence': '还没有与该联系人的往来邮件，无法生成画像',
    'contactProfile.analysisFailed': '{{message}}',
    'contactProfile.unreadable': '画像已生成，但无法读取',
  },
  en: {
    'contacts.search': 'Search name or address',
    'contacts.allDomains': 'All organisations',
    'contacts.domain': 'Filter by organisation',
    'contacts.publicDomains': 'Public mail',
    'contacts.total': '{{total}} {{total|contact|contacts}}',
    'contacts.more': 'Show more',
    'contacts.refine': 'Only the first {{shown}} are shown; narrow the search',
    'contacts.empty': 'No contacts',
    'contacts.select': 'Select a contact to see the detail',
    'contacts.counts': 'From {{from}} · To {{to}} · {{total}} {{total|message|messages}}',
    'contacts.unread': '{{count}} unread',
    'contacts.blocked': 'On the blacklist',
    'contacts.firstSeen': 'First mail',
    'contacts.lastSeen': 'Latest mail',
    'contacts.aliases': 'Also known as',
    'contacts.keywords': 'Subject keywords',
    'contacts.recent': 'Recent mail',
    'contacts.sideFrom': 'From',
    'contacts.sideTo': 'To',
    'contacts.related': 'Often in the same mail',
    'contacts.shared': '{{count}} {{count|message|messages}}',
    'contacts.profile': 'AI profile',
    'contacts.profileNone': 'No profile yet, or new mail arrived since it was made.',
    'contacts.profileMake': 'Make profile',
    'contacts.profileRedo': 'Make again',
    'contacts.profileBusy': 'Reading the mail exchanged…',
    'contacts.profileTopics': 'Topics',
    'contacts.profileMeta': 'From {{count}} {{count|message|messages}} · {{model}} · {{at}}',
    'contacts.profileTruncated': 'Only the latest mail was read',
    'contact.notFound': 'No mail with this contact in this view: {{address}}',
    'contactProfile.noCorrespondence': 'No mail with this contact yet; nothing to profile',
    'contactProfile.analysisFailed': 'The AI run failed: {{message}}',
    'contactProfile.unreadable': 'The profile was made but cannot be read back',
  },
});

const PAGE = 50;
const MAX_LIMIT = 200;

function contactPath(address: string, rest = ''): string {
  return `/api/v2/contacts/${encodeURIComponent(address)}${rest}`;
}

export function Contacts({ account, selected, version }: { account: string | null; selected: string | null; version: number }) {
  const [search, setSearch] = useState('');
  const [q, setQ] = useState('');
  const [domain, setDomain] = useState('');
  const [limit, setLimit] = useState(PAGE);
  const [list, setList] = useState<{ items: Contact[]; total: number } | null>(null);
  const [domains, setDomains] = useState<Organisation[]>([]);
  const [error, setError] = useState<unknown>(null);
  const scope = account ?? undefined;

  useEffect(() => {
    const h = window.setTimeout(() => setQ(search.trim()), 250);
    return () => window.clearTimeout(h);
  }, [search]);
  useEffect(() => setLimit(PAGE), [q, domain, account]);

  useEffect(() => {
    get<{ items: Organisation[] }>('/api/v2/contacts/domains', { account: scope, limit: 500 })
      .then((d) => setDomains(d.items))
      .catch(() => setDomains([]));
  }, [account, version]);

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    get<{ items: Contact[]; total: number }>('/api/v2/contacts', { account: scope, q, domain, limit }, ctl.signal)
      .then(setList)
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [account, q, domain, limit, version]);

  const open = (address: string) => {
    window.location.hash = hashFor('contacts', null, null, address);
  };
  const named = domains.filter((d) => !d.is_public);
  const publicOnes = domains.filter((d) => d.is_public);
  const items = list?.items ?? [];

  return (
    <section class={`people split${selected ? ' has-item' : ''}`} data-testid="contacts">
      <div class="people-list">
        <h1 class="visually-hidden">{t('nav.contacts')}</h1>
        <div class="people-tools">
          <input
            type="search"
            value={search}
            maxLength={100}
            placeholder={t('contacts.search')}
            onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
            data-testid="contacts-search"
          />
          <select value={domain} aria-label={t('contacts.domain')} onChange={(e) => setDomain((e.currentTarget as HTMLSelectElement).value)} data-testid="contacts-domain">
            <option value="">{t('contacts.allDomains')}</option>
            {named.map((d) => (
              <option key={d.domain} value={d.domain}>
                {d.domain} ({d.contact_count})
              </option>
            ))}
            {publicOnes.length > 0 && (
              <optgroup label={t('contacts.publicDomains')}>
                {publicOnes.map((d) => (
                  <option key={d.domain} value={d.domain}>
                    {d.domain} ({d.contact_count})
                  </option>
                ))}
              </optgroup>
            )}
          </select>
        </div>
        <div class="list-head">{list && t('contacts.total', { total: list.total })}</div>
        {error !== null && <div class="error-box">{errorText(error)}</div>}
        {list && items.length === 0 && <p class="empty">{t('contacts.empty')}</p>}
        <ul class="people-items">
          {items.map((c) => (
            <li key={c.address}>
              <button
                type="button"
                class={`people-item${selected === c.address ? ' selected' : ''}`}
                onClick={() => open(c.address)}
                data-testid="contact-item"
                data-address={c.address}
              >
                <span class="people-name">
                  {c.display_name || c.address}
                  {c.unread > 0 && <span class="badge">{c.unread}</span>}
                </span>
                <span class="muted people-sub">{c.display_name ? c.address : c.last_subject ?? ''}</span>
                <span class="muted people-date">{shortDate(c.last_seen_at)}</span>
              </button>
            </li>
          ))}
        </ul>
        {list && items.length < list.total && (
          limit < MAX_LIMIT ? (
            <button type="button" class="link" onClick={() => setLimit((l) => Math.min(MAX_LIMIT, l + PAGE))} data-testid="contacts-more">
              {t('contacts.more')}
            </button>
          ) : (
            <p class="muted people-note">{t('contacts.refine', { shown: items.length })}</p>
          )
        )}
      </div>
      {selected ? (
        <ContactPane key={`${selected}|${account ?? ''}`} address={selected} account={account} version={version} onOpen={open} />
      ) : (
        <section class="reader empty-reader">
          <p class="muted">{t('contacts.select')}</p>
        </section>
      )}
    </section>
  );
}

function ContactPane({ address, account, version, onOpen }: { address: string; account: string | null; version: number; onOpen: (a: string) => void }) {
  const [detail, setDetail] = useState<ContactDetail | null>(null);
  const [error, setError] = useState<unknown>(null);
  const scope = account ?? undefined;

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    get<ContactDetail>(contactPath(address), { account: scope }, ctl.signal)
      .then(setDetail)
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [address, account, version]);

  if (error !== null) {
    return (
      <section class="reader" data-testid="contact-detail">
        <a href={hashFor('contacts')} class="back-button" data-testid="back">
          {t('fit.back')}
        </a>
        <div class="error-box" data-testid="contact-error">{errorText(error)}</div>
      </section>
    );
  }
  if (!detail) return <section class="reader" data-testid="contact-detail" />;
  return (
    <section class="reader people-detail" data-testid="contact-detail" data-address={detail.address}>
      <a href={hashFor('contacts')} class="back-button" data-testid="back">
        {t('fit.back')}
      </a>
      <h1 class="reader-subject">{detail.display_name || detail.address}</h1>
      <div class="muted">
        {detail.address}
        {detail.blocked && <span class="tag danger-text" data-testid="contact-blocked">{t('contacts.blocked')}</span>}
      </div>
      <p>
        {t('contacts.counts', { from: detail.from_count, to: detail.to_count, total: detail.message_count })}
        {detail.unread > 0 && <span class="badge">{t('contacts.unread', { count: detail.unread })}</span>}
      </p>
      <dl class="headers">
        <dt>{t('contacts.firstSeen')}</dt>
        <dd>{longDate(detail.first_seen_at)}</dd>
        <dt>{t('contacts.lastSeen')}</dt>
        <dd>{longDate(detail.last_seen_at)}</dd>
        {detail.name_variants.length > 1 && (
          <>
            <dt>{t('contacts.aliases')}</dt>
            <dd>{detail.name_variants.map((v) => v.name).join('、')}</dd>
          </>
        )}
        {detail.keywords.length > 0 && (
          <>
            <dt>{t('contacts.keywords')}</dt>
            <dd>
              {detail.keywords.map((k) => (
                <span key={k} class="tag">
                  {k}
                </span>
              ))}
            </dd>
          </>
        )}
      </dl>

      <Profile address={detail.address} account={account} version={version} />

      <h2>{t('contacts.recent')}</h2>
      <ul class="thread" data-testid="contact-recent">
        {detail.recent.map((m) => (
          <li key={m.id}>
            <a href={hashFor('archive', m.id, account)} class="people-mail" translate={false} data-testid="contact-mail" data-id={m.id}>
              <span class="tag">{m.side === 'from' ? t('contacts.sideFrom') : t('contacts.sideTo')}</span>
              <span class="people-mail-subject">{subjectText(m.subject)}</span>
              <span class="muted">{shortDate(m.sent_at)}</span>
            </a>
          </li>
        ))}
      </ul>

      {detail.related.length > 0 && (
        <>
          <h2>{t('contacts.related')}</h2>
          <ul class="people-related">
            {detail.related.map((r) => (
              <li key={r.address}>
                <button type="button" class="link" onClick={() => onOpen(r.address)} data-testid="contact-related">
                  {r.display_name || r.address}
                </button>
                <span class="muted">{t('contacts.shared', { count: r.shared })}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function Profile({ address, account, version }: { address: string; account: string | null; version: number }) {
  const [profile, setProfile] = useState<ContactProfile | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const scope = account ?? undefined;

  useEffect(() => {
    const ctl = new AbortController();
    setProfile(undefined);
    get<{ available: boolean; contact_profile?: ContactProfile }>(contactPath(address, '/profile'), { account: scope }, ctl.signal)
      .then((p) => setProfile(p.available && p.contact_profile ? p.contact_profile : null))
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [address, account, version]);

  const make = async (force: boolean) => {
    setBusy(true);
    setError(null);
    try {
      const p = await request<{ available: boolean; contact_profile?: ContactProfile }>('POST', contactPath(address, '/profile'), {
        body: { force },
        query: { account: scope },
      });
      setProfile(p.contact_profile ?? null);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card ai-card" data-testid="contact-profile">
      <header class="ai-head">
        <h2>{t('contacts.profile')}</h2>
        {profile !== undefined && (
          <button type="button" class={profile ? '' : 'primary'} disabled={busy} onClick={() => void make(profile !== null)} data-testid="profile-make">
            {profile ? t('contacts.profileRedo') : t('contacts.profileMake')}
          </button>
        )}
      </header>
      {/* The profile arrives after a while: told when it does, or when it fails. */}
      <div aria-live="polite">
        {busy && <p class="muted" data-testid="profile-busy">{t('contacts.profileBusy')}</p>}
        {error !== null && <div class="error-box" role="alert" data-testid="profile-error">{errorText(error)}</div>}
        {profile === null && !busy && <p class="muted">{t('contacts.profileNone')}</p>}
        {profile && (
          <div data-testid="profile-body">
            <p class="ai-overview">{profile.overview}</p>
            {profile.keywords.length > 0 && (
              <p>
                {profile.keywords.map((k) => (
                  <span key={k} class="tag">
                    {k}
                  </span>
                ))}
              </p>
            )}
            {profile.topics.length > 0 && (
              <>
                <h3>{t('contacts.profileTopics')}</h3>
                <ul class="plain">
                  {profile.topics.map((tp) => (
                    <li key={tp.title}>
                      <strong>{tp.title}</strong>
                      {tp.detail && <span> — {tp.detail}</span>}
                    </li>
                  ))}
                </ul>
              </>
            )}
            <p class="muted ai-meta">
              {t('contacts.profileMeta', { count: profile.member_count, model: profile.model_name, at: longDate(profile.created_at) })}
              {profile.truncated && ` · ${t('contacts.profileTruncated')}`}
            </p>
          </div>
        )}
      </div>
    </section>
  );
}
