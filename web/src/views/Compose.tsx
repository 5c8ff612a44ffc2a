// The composer: new mail, reply, reply-all and forward, kept as a draft on the
// service (saved after a pause in typing and before sending), with the
// account's signature, and sent only after a dialog that says to whom.

import { useEffect, useRef, useState } from 'preact/hooks';
import { del, get, patch, post } from '../api';
import { errorText, t } from '../i18n';
import { addrList, longDate, parseAddresses, prefixed } from '../format';
import type { Account, DraftDetail, MessageDetail, SignatureList } from '../types';
import { notify } from './Dialog';
import { confirmAndSend } from '../outbox';
import type { ComposeMode } from './MessageView';

export type ComposeSeed =
  | { kind: 'new' }
  | { kind: 'draft'; id: number }
  | { kind: ComposeMode; source: MessageDetail; scope: string | null };

interface Fields {
  account: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  signatureId: string;
}

interface Hidden {
  quote_text: string | null;
  quote_html: string | null;
  in_reply_to: string | null;
  references: string[];
}

function quoteText(d: MessageDetail): string {
  const header = t('compose.quoteHeader', {
    date: longDate(d.sent_at),
    sender: d.from.length ? addrList([d.from[0]]) : '',
  });
  const body = (d.body_text ?? '')
    .split('\n')
    .map((l) => `> ${l}`)
    .join('\n');
  return `${header}\n${body}`;
}

function forwardText(d: MessageDetail): string {
  return [
    t('compose.forwardHeader'),
    `${t('msg.from')}: ${addrList(d.from)}`,
    `${t('msg.date')}: ${longDate(d.sent_at)}`,
    `${t('compose.subject')}: ${d.subject ?? ''}`,
    `${t('msg.to')}: ${addrList(d.to)}`,
    '',
    d.body_text ?? '',
  ].join('\n');
}

function seedFields(seed: ComposeSeed, accounts: Account[]): { fields: Fields; hidden: Hidden } {
  const enabled = accounts.filter((a) => a.enabled);
  const fields: Fields = { account: enabled[0]?.email ?? '', to: '', cc: '', bcc: '', subject: '', body: '', signatureId: '' };
  const hidden: Hidden = { quote_text: null, quote_html: null, in_reply_to: null, references: [] };
  if (seed.kind === 'new' || seed.kind === 'draft') return { fields, hidden };
  const d = seed.source;
  // Reply from the account the message belongs to; the view's scope wins.
  const candidates = d.account_candidates;
  const own = seed.scope && candidates.includes(seed.scope) ? seed.scope : candidates[0];
  if (own) fields.account = own;
  const ownAddrs = new Set(accounts.map((a) => a.email.toLowerCase()));
  if (seed.kind === 'forward') {
    fields.subject = prefixed('Fwd', d.subject);
    hidden.quote_text = forwardText(d);
    hidden.quote_html = d.quote_html;
  } else {
    // A reply to one's own sent mail goes to its recipients again, not back to oneself.
    const fromSelf = d.from.length > 0 && d.from.every((a) => ownAddrs.has(a.address.toLowerCase()));
    const othersTo = d.to.filter((a) => !ownAddrs.has(a.address.toLowerCase()));
    const replyTo = fromSelf && othersTo.length ? othersTo : d.reply_to.length ? d.reply_to : d.from;
    const to = replyTo.map((a) => a.address);
    const cc: string[] = [];
    if (seed.kind === 'replyAll') {
      for (const a of [...d.to, ...d.cc]) {
        const addr = a.address;
        if (!ownAddrs.has(addr.toLowerCase()) && !to.includes(addr) && !cc.includes(addr)) cc.push(addr);
      }
    }
    fields.to = to.join(', ');
    fields.cc = cc.join(', ');
    fields.subject = prefixed('Re', d.subject);
    hidden.quote_text = quoteText(d);
    hidden.quote_html = d.quote_html;
    if (d.message_id) {
      hidden.in_reply_to = d.message_id;
      hidden.references = [...d.references.filter((r) => r !== d.message_id), d.message_id];
    }
  }
  return { fields, hidden };
}

interface Props {
  seed: ComposeSeed;
  onClose: () => void;
}

export function Compose({ seed, onClose }: Props) {
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [signatures, setSignatures] = useState<SignatureList | null>(null);
  const [fields, setFields] = useState<Fields | null>(null);
  const [hidden, setHidden] = useState<Hidden>({ quote_text: null, quote_html: null, in_reply_to: null, references: [] });
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');
  const [saveError, setSaveError] = useState('');
  const dirty = useRef(false);
  const saving = useRef<Promise<number | null> | null>(null);
  const timer = useRef<number | null>(null);
  const toRef = useRef<HTMLInputElement>(null);
  // The id as soon as the create answered, before the state update lands.
  const currentId = useRef<number | null>(seed.kind === 'draft' ? seed.id : null);

  useEffect(() => {
    const load = async () => {
      const [acc, sigs] = await Promise.all([
        get<{ items: Account[] }>('/api/v2/accounts').catch(() => ({ items: [] as Account[] })),
        get<SignatureList>('/api/v2/signatures').catch(() => null),
      ]);
      setAccounts(acc.items);
      setSignatures(sigs);
      if (seed.kind === 'draft') {
        const d = await get<DraftDetail>(`/api/v2/drafts/${seed.id}`);
        setFields({
          account: d.account ?? acc.items[0]?.email ?? '',
          to: d.to.join(', '),
          cc: d.cc.join(', '),
          bcc: d.bcc.join(', '),
          subject: d.subject,
          body: d.body_text,
          signatureId: d.signature_id ?? '',
        });
        setHidden({ quote_text: d.quote_text, quote_html: d.quote_html, in_reply_to: d.in_reply_to, references: d.references });
      } else {
        const s = seedFields(seed, acc.items);
        s.fields.signatureId = defaultSignature(sigs, s.fields.account);
        setFields(s.fields);
        setHidden(s.hidden);
      }
    };
    load().catch((err) => notify(errorText(err), 'error'));
  }, []);

  useEffect(() => {
    // Only when nothing in the composer has the focus yet: a user (or a test)
    // already typing in the body must not have the text moved into To.
    const to = toRef.current;
    if (!fields || seed.kind === 'draft' || !to) return;
    const composer = to.closest('.composer');
    const active = document.activeElement;
    if (active && active !== document.body && composer?.contains(active)) return;
    to.focus();
  }, [fields === null]);

  function defaultSignature(sigs: SignatureList | null, account: string): string {
    if (!sigs) return '';
    return sigs.account_defaults[account.toLowerCase()] ?? sigs.default_id ?? '';
  }

  function draftBody(f: Fields) {
    const sig = signatures?.items.find((s) => s.id === f.signatureId) ?? null;
    return {
      to: parseAddresses(f.to),
      cc: parseAddresses(f.cc),
      bcc: parseAddresses(f.bcc),
      subject: f.subject,
      body_text: f.body,
      quote_text: hidden.quote_text ?? '',
      quote_html: hidden.quote_html ?? '',
      signature_id: f.signatureId,
      signature_text: sig ? sig.plain_text : '',
      in_reply_to: hidden.in_reply_to ?? '',
      references: hidden.references,
    };
  }

  // A forward carries the original's attachments, copied from the archive
  // once the draft exists. A refusal leaves the draft and says which are missing.
  const carry = seed.kind === 'forward' ? seed.source.attachments : [];
  const [carried, setCarried] = useState<'pending' | 'done' | 'failed'>('pending');
  const [carryError, setCarryError] = useState('');
  async function carryAttachments(id: number) {
    if (seed.kind !== 'forward' || carry.length === 0) return;
    try {
      await post(`/api/v2/drafts/${id}/attachments/from-archive`, { artifact_id: seed.source.id, part_ids: carry.map((a) => a.id) });
      setCarried('done');
    } catch (err) {
      setCarried('failed');
      setCarryError(errorText(err));
    }
  }

  /** Saves now; answers the draft id. One save at a time. */
  async function save(f: Fields): Promise<number | null> {
    if (saving.current) await saving.current;
    const run = (async () => {
      dirty.current = false;
      const body = draftBody(f);
      if (currentId.current === null) {
        // On create an empty text would be stored as such; absent fields are nothing.
        const createBody: Record<string, unknown> = { ...body, account: f.account || null };
        for (const k of ['quote_text', 'quote_html', 'signature_id', 'signature_text', 'in_reply_to']) {
          if (createBody[k] === '') createBody[k] = null;
        }
        const created = await post<{ id: number }>('/api/v2/drafts', createBody);
        currentId.current = created.id;
        await carryAttachments(created.id);
        return created.id;
      }
      const id = currentId.current;
      await patch(`/api/v2/drafts/${id}`, body);
      return id;
    })();
    saving.current = run;
    try {
      const id = await run;
      setStatus(t('compose.saved'));
      setSaveError('');
      return id;
    } catch (err) {
      // What was written is still not on the service: it stays dirty so
      // closing tries again and refuses to drop it.
      dirty.current = true;
      setSaveError(errorText(err));
      throw err;
    } finally {
      saving.current = null;
    }
  }

  function update(change: Partial<Fields>) {
    if (!fields) return;
    const next = { ...fields, ...change };
    if (change.account !== undefined && change.signatureId === undefined) {
      next.signatureId = defaultSignature(signatures, change.account);
    }
    setFields(next);
    dirty.current = true;
    setStatus('');
    setSaveError('');
    if (timer.current) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      save(next).catch(() => undefined);
    }, 1500);
  }

  async function send() {
    if (!fields || busy) return;
    if (timer.current) window.clearTimeout(timer.current);
    const recipients = [...parseAddresses(fields.to), ...parseAddresses(fields.cc), ...parseAddresses(fields.bcc)];
    if (recipients.length === 0) {
      // Refused here: the service would freeze the draft on a send that cannot go.
      setSaveError(t('compose.noRecipients'));
      toRef.current?.focus();
      return;
    }
    setBusy(true);
    try {
      const id = await save(fields);
      if (id === null) return;
      const result = await confirmAndSend(id, fields.account, recipients);
      if (result === 'cancelled') return;
      if (result === 'failed') {
        // A frozen draft cannot be edited here; it waits in the outbox.
        const now = await get<DraftDetail>(`/api/v2/drafts/${id}`).catch(() => null);
        if (now && now.status === 'editing') return;
      }
      onClose();
    } catch (err) {
      notify(errorText(err), 'error');
    } finally {
      setBusy(false);
    }
  }

  async function discard() {
    if (timer.current) window.clearTimeout(timer.current);
    const id = currentId.current;
    if (id !== null) {
      try {
        await del(`/api/v2/drafts/${id}`);
      } catch (err) {
        notify(errorText(err), 'error');
        return;
      }
    }
    onClose();
  }

  async function close() {
    if (timer.current) window.clearTimeout(timer.current);
    if (fields && dirty.current) {
      try {
        await save(fields);
      } catch (err) {
        // Never close over text the service does not hold: the composer
        // stays open with the reason, for the user to mend or discard.
        notify(t('compose.notSaved', { error: errorText(err) }), 'error');
        return;
      }
    }
    onClose();
  }

  // Leaving the page with text the service does not hold asks first.
  useEffect(() => {
    const onLeave = (e: BeforeUnloadEvent) => {
      if (!dirty.current) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        void close();
      } else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
        e.preventDefault();
        void send();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (!fields || !accounts) {
    return (
      <div class="composer" role="dialog" aria-label={t('compose.title')}>
        <div class="muted">{t('list.loading')}</div>
      </div>
    );
  }
  const sigChoices = (signatures?.items ?? []).filter((s) => !s.account || s.account === fields.account.toLowerCase());
  return (
    <div class="composer" role="dialog" aria-label={t('compose.title')} data-testid="composer">
      <div class="composer-head">
        <h2>{fields.subject || t('compose.title')}</h2>
        <button type="button" class="link" onClick={() => void close()} aria-label={t('compose.close')}>
          ✕
        </button>
      </div>
      <form
        class="composer-form"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <label>
          <span>{t('compose.from')}</span>
          <select value={fields.account} onChange={(e) => update({ account: (e.currentTarget as HTMLSelectElement).value })} data-testid="compose-account">
            {accounts.map((a) => (
              <option key={a.email} value={a.email}>
                {a.label ? `${a.label} <${a.email}>` : a.email}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>{t('compose.to')}</span>
          <input ref={toRef} type="text" value={fields.to} placeholder={t('compose.addrHint')} onInput={(e) => update({ to: (e.currentTarget as HTMLInputElement).value })} data-testid="compose-to" />
        </label>
        <label>
          <span>{t('compose.cc')}</span>
          <input type="text" value={fields.cc} onInput={(e) => update({ cc: (e.currentTarget as HTMLInputElement).value })} data-testid="compose-cc" />
        </label>
        <label>
          <span>{t('compose.bcc')}</span>
          <input type="text" value={fields.bcc} onInput={(e) => update({ bcc: (e.currentTarget as HTMLInputElement).value })} />
        </label>
        <label>
          <span>{t('compose.subject')}</span>
          <input type="text" value={fields.subject} onInput={(e) => update({ subject: (e.currentTarget as HTMLInputElement).value })} data-testid="compose-subject" />
        </label>
        <textarea
          class="composer-body"
          aria-label={t('compose.body')}
          value={fields.body}
          onInput={(e) => update({ body: (e.currentTarget as HTMLTextAreaElement).value })}
          data-testid="compose-body"
        />
        {saveError && (
          <div class="composer-error" role="alert" data-testid="compose-error">
            {saveError}
          </div>
        )}
        {carry.length > 0 && (
          <div class={carried === 'failed' ? 'composer-error' : 'composer-attachments muted'} role={carried === 'failed' ? 'alert' : undefined} data-testid="compose-attachments" data-state={carried}>
            {carried === 'failed'
              ? t('compose.attachFailed', { list: carry.map((a) => a.filename ?? a.part_path).join(', '), error: carryError })
              : t('compose.attachCarried', { list: carry.map((a) => a.filename ?? a.part_path).join(', ') })}
          </div>
        )}
        {hidden.quote_text && <pre class="quote">{hidden.quote_text}</pre>}
        <div class="composer-actions">
          <label class="inline">
            <span>{t('compose.signature')}</span>
            <select value={fields.signatureId} onChange={(e) => update({ signatureId: (e.currentTarget as HTMLSelectElement).value })}>
              <option value="">{t('compose.noSignature')}</option>
              {sigChoices.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
          </label>
          <span class="muted" data-testid="compose-status">
            {status}
          </span>
          <button type="button" onClick={() => void discard()} data-testid="compose-discard">
            {t('compose.discard')}
          </button>
          <button type="button" onClick={() => fields && save(fields).catch(() => undefined)} data-testid="compose-save">
            {t('compose.save')}
          </button>
          <button type="submit" class="primary" disabled={busy} data-testid="compose-send">
            {t('compose.send')}
          </button>
        </div>
      </form>
    </div>
  );
}
