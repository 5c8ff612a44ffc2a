// The composer: new mail, reply, reply-all and forward, kept as a draft on the
// service (saved after a pause in typing and before sending), with
// attachments (by button or dropped, or as cloud links for large files), the
// account's signature, templates, draft assist, and sent now or at a chosen
// time, only after a dialog that says to whom.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, del, get, patch, post, request, SESSION_BACK_EVENT, SESSION_LOST_EVENT, sessionLost } from '../api';
import { errorText, t } from '../i18n';
import { addrList, longDate, prefixed } from '../format';
import type {
  Account,
  CloudAttachment,
  CloudConfig,
  DraftAttachment,
  DraftDetail,
  DraftValue,
  MessageDetail,
  SignatureList,
  Template,
} from '../types';
import { askConfirm, notify } from './Dialog';
import { confirmAndSend } from '../outbox';
import { archiveChanged } from '../sync';
import type { ComposeMode } from './MessageView';
import { AttachmentBar, cloudLinkText, useAttachments } from './compose/Attachments';
import { AssistPanel } from './compose/Assist';
import { SchedulePanel } from './compose/Schedule';
import { HtmlPreview } from './compose/Signatures';
import { loadTemplates } from './compose/Templates';
import './compose/CloudLinks';
import { addresses, formatAddresses, formatRecipient, keepNames, keptNames, namesOf, parseRecipients } from './compose/recipients';
import './compose/texts';
import {
  draftSlot,
  dropKeptComposition,
  keepComposition,
  newSlot,
  type ComposeFields as Fields,
  type ComposeHidden as Hidden,
  type KeptComposition,
} from './compose/kept';
import '../styles/compose.css';

export type ComposeSeed =
  | { kind: 'new' }
  | { kind: 'draft'; id: number }
  | { kind: ComposeMode; source: MessageDetail; scope: string | null }
  /** Brought back after a reload while signed out (see compose/kept.ts). */
  | { kind: 'kept'; kept: KeptComposition };

/** Whether the draft as served holds the kept text (a save whose answer was never seen went through). */
function sameText(f: Fields, d: DraftDetail): boolean {
  const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x.toLowerCase() === b[i].toLowerCase());
  return f.subject === d.subject && f.body === d.body_text && same(addresses(f.to), d.to) && same(addresses(f.cc), d.cc) && same(addresses(f.bcc), d.bcc);
}

/**
 * The draft created by the request that went out with a closing page, when it
 * was: the newest editing draft holding exactly the kept text; null otherwise.
 */
async function postedDraft(kept: KeptComposition): Promise<number | null> {
  const list = await get<{ items: DraftValue[] }>('/api/v2/drafts', { status: 'editing' }).catch(() => null);
  const to = addresses(kept.fields.to);
  const candidates = (list?.items ?? []).filter((d) => d.subject === kept.fields.subject && d.to.length === to.length).slice(0, 3);
  for (const c of candidates) {
    const d = await get<DraftDetail>(`/api/v2/drafts/${c.id}`).catch(() => null);
    if (d && sameText(kept.fields, d)) return d.id;
  }
  return null;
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
  if (seed.kind === 'new' || seed.kind === 'draft' || seed.kind === 'kept') return { fields, hidden };
  const d = seed.source;
  // Reply from the account the message belongs to; the view's scope wins.
  const candidates = d.account_candidates;
  const own = seed.scope && candidates.includes(seed.scope) ? seed.scope : candidates[0];
  // A removed account sends nothing: the user chooses which account replies.
  if (own) fields.account = accounts.some((a) => a.email.toLowerCase() === own.toLowerCase()) ? own : '';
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
    // Bare addresses: a reply's headers carry no names, and the user typed none.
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

const EMPTY_HIDDEN: Hidden = { quote_text: null, quote_html: null, in_reply_to: null, references: [] };

export function Compose({ seed, onClose }: Props) {
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [signatures, setSignatures] = useState<SignatureList | null>(null);
  const [templates, setTemplates] = useState<Template[]>([]);
  const [cloud, setCloud] = useState<CloudConfig | null>(null);
  const [fields, setFields] = useState<Fields | null>(null);
  const [hidden, setHidden] = useState<Hidden>(EMPTY_HIDDEN);
  const [attachments, setAttachments] = useState<DraftAttachment[]>([]);
  const [cloudLinks, setCloudLinks] = useState<CloudAttachment[]>([]);
  const [scheduledAt, setScheduledAt] = useState<string | null>(null);
  const scheduledRef = useRef(scheduledAt);
  scheduledRef.current = scheduledAt;
  const [panel, setPanel] = useState<'assist' | 'schedule' | null>(null);
  const [dragging, setDragging] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');
  const [saveError, setSaveError] = useState('');
  const dirty = useRef(false);
  const saving = useRef<Promise<number | null> | null>(null);
  const timer = useRef<number | null>(null);
  const toRef = useRef<HTMLInputElement>(null);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  // The newest fields, for saves and uploads that finish after a render.
  const fieldsRef = useRef<Fields | null>(null);
  const hiddenRef = useRef<Hidden>(EMPTY_HIDDEN);
  hiddenRef.current = hidden;
  // A draft written elsewhere with a rich body (formatting, pictures): this
  // composer edits plain text, so once the text changes the rich body goes,
  // or the mail's HTML face would still say the old text.
  const [rich, setRich] = useState(false);
  const richBody = useRef<{ text: string } | null>(null);
  // The id as soon as the create answered, before the state update lands.
  const currentId = useRef<number | null>(seed.kind === 'draft' ? seed.id : seed.kind === 'kept' ? seed.kept.draftId : null);
  // The draft's updated_at that the text here is based on: each change names
  // it, and the service refuses one made over a newer state (another tab).
  const base = useRef<string | null>(seed.kind === 'kept' ? seed.kept.base : null);
  // Where this mail's unsaved text is kept in the browser (compose/kept.ts).
  const slot = useRef<string>(
    seed.kind === 'draft' ? draftSlot(seed.id) : seed.kind === 'kept' ? (seed.kept.slot ?? (seed.kept.draftId !== null ? draftSlot(seed.kept.draftId) : newSlot())) : newSlot(),
  );
  // The draft went out (or was scheduled) from another tab while this one
  // held text it did not carry: the text stays here, to keep as a new draft.
  const [sentElsewhere, setSentElsewhere] = useState<string | null>(null);
  const sentElsewhereRef = useRef<string | null>(null);
  const [conflict, setConflict] = useState<{ updated_at: string | null } | null>(null);
  const conflictRef = useRef(conflict);
  // The sign-in ended: the text stays here (and in local storage) until the
  // user has signed in again, then it is saved.
  const [signedOut, setSignedOut] = useState(false);
  const signedOutRef = useRef(false);

  function putFields(next: Fields) {
    fieldsRef.current = next;
    setFields(next);
  }

  // Both at once: a save timer or the page's leaving may read them before the next render.
  function putConflict(next: { updated_at: string | null } | null) {
    conflictRef.current = next;
    setConflict(next);
  }

  function putSentElsewhere(next: string | null) {
    sentElsewhereRef.current = next;
    setSentElsewhere(next);
  }

  function putSignedOut(next: boolean) {
    signedOutRef.current = next;
    setSignedOut(next);
  }

  /** Waiting on the user (a conflict to decide, a sign-in to make): nothing is saved meanwhile. */
  function holding(): boolean {
    return conflictRef.current !== null || signedOutRef.current || sentElsewhereRef.current !== null;
  }

  useEffect(() => {
    const load = async () => {
      const [acc, sigs, tpls, cloudConfig] = await Promise.all([
        get<{ items: Account[] }>('/api/v2/accounts').catch(() => ({ items: [] as Account[] })),
        get<SignatureList>('/api/v2/signatures').catch(() => null),
        loadTemplates().catch(() => [] as Template[]),
        get<CloudConfig>('/api/v2/cloud-attachments/config').catch(() => null),
      ]);
      setAccounts(acc.items);
      setSignatures(sigs);
      setTemplates(tpls);
      setCloud(cloudConfig);
      // Text kept for a draft that is gone meanwhile (discarded in another
      // tab) is written anew rather than lost.
      const keptGone = (err: unknown) => {
        if (seed.kind === 'kept' && err instanceof ApiError && err.status === 404) return null;
        throw err;
      };
      const posted = seed.kind === 'kept' && currentId.current === null && seed.kept.posted ? await postedDraft(seed.kept) : null;
      if (posted !== null) currentId.current = posted;
      const [d, links] =
        currentId.current === null
          ? [null, null]
          : await Promise.all([
              get<DraftDetail>(`/api/v2/drafts/${currentId.current}`).catch(keptGone),
              cloudConfig ? get<{ items: CloudAttachment[] }>('/api/v2/cloud-attachments').catch(() => ({ items: [] })) : { items: [] as CloudAttachment[] },
            ]);
      if (d && links) {
        showDraft(d, acc.items);
        setCloudLinks(links.items.filter((c) => c.draft_id === currentId.current));
        if (seed.kind === 'kept') {
          if (d.status !== 'editing') {
            // Sent or scheduled elsewhere before the kept text was saved.
            putFields(seed.kept.fields);
            dirty.current = true;
            putSentElsewhere(d.status);
          } else if (sameText(seed.kept.fields, d)) {
            // The request that went with the closing page was saved after all.
            dropKeptComposition(slot.current);
            slot.current = draftSlot(d.id);
          } else resume(seed.kept);
        }
      } else if (seed.kind === 'kept') {
        currentId.current = null;
        resume(seed.kept);
      } else {
        const s = seedFields(seed, acc.items);
        s.fields.signatureId = defaultSignature(sigs, s.fields.account);
        putFields(s.fields);
        setHidden(s.hidden);
      }
    };
    load().catch((err) => notify(errorText(err), 'error'));
  }, []);

  /** Shows the draft as the service holds it, and bases the next change on it. */
  function showDraft(d: DraftDetail, accountList: Account[] | null = accounts) {
    const names = keptNames(d.id);
    putFields({
      account: d.account ?? accountList?.[0]?.email ?? '',
      to: formatAddresses(d.to, names),
      cc: formatAddresses(d.cc, names),
      bcc: formatAddresses(d.bcc, names),
      subject: d.subject,
      body: d.body_text,
      signatureId: d.signature_id ?? '',
    });
    setHidden({ quote_text: d.quote_text, quote_html: d.quote_html, in_reply_to: d.in_reply_to, references: d.references });
    richBody.current = d.body_html ? { text: d.body_text } : null;
    setRich(!!d.body_html);
    setAttachments(d.attachments);
    setScheduledAt(d.status === 'frozen' ? d.scheduled_at : null);
    base.current = d.updated_at;
  }

  /** The text kept over a reload goes back in, to be saved on its old base. */
  function resume(kept: KeptComposition) {
    putFields(kept.fields);
    setHidden(kept.hidden);
    base.current = currentId.current === null ? null : kept.base;
    dirty.current = true;
    scheduleSave();
  }

  /** Keeps what is written here in local storage, in this mail's own slot, until a save of it is confirmed. */
  function keepHere(posted = false) {
    const f = fieldsRef.current;
    if (!f) return;
    const from = slot.current;
    if (currentId.current !== null) slot.current = draftSlot(currentId.current);
    keepComposition(slot.current, { draftId: currentId.current, fields: f, hidden: hiddenRef.current, base: base.current, posted }, from);
  }

  /** Holds the text (here and in local storage) until the user has signed in again. */
  function waitForSignIn() {
    putSignedOut(true);
    keepHere();
  }

  function scheduleSave() {
    if (timer.current) window.clearTimeout(timer.current);
    // Nothing goes while the user decides a conflict or has to sign in again.
    if (holding()) return;
    timer.current = window.setTimeout(() => {
      // Saved meanwhile (by hand), or waiting on the user: nothing to send.
      if (fieldsRef.current && dirty.current && !holding()) save(fieldsRef.current).catch(() => undefined);
    }, 1500);
  }

  // Signed out elsewhere, or the service restarted: what is written stays,
  // kept against a reload too, and is saved once signed in again.
  useEffect(() => {
    const lost = () => {
      if (dirty.current) waitForSignIn();
    };
    const back = () => {
      if (!signedOutRef.current) return;
      putSignedOut(false);
      if (dirty.current && fieldsRef.current) save(fieldsRef.current).catch(() => undefined);
    };
    window.addEventListener(SESSION_LOST_EVENT, lost);
    window.addEventListener(SESSION_BACK_EVENT, back);
    return () => {
      window.removeEventListener(SESSION_LOST_EVENT, lost);
      window.removeEventListener(SESSION_BACK_EVENT, back);
    };
  }, []);

  // Back in front: a draft changed in another tab meanwhile is shown as it is
  // now before anything here is saved over it; with unsaved text here too,
  // the user chooses.
  useEffect(() => {
    // Coming back in front fires both events: one look at a time.
    let looking = false;
    const check = () => {
      const id = currentId.current;
      if (looking || document.visibilityState !== 'visible' || id === null || saving.current || conflictRef.current || sentElsewhereRef.current) return;
      looking = true;
      get<DraftDetail>(`/api/v2/drafts/${id}`)
        .then((d) => {
          if (saving.current) return;
          if (d.status !== 'editing') {
            if (d.status !== 'frozen' || scheduledRef.current === null) putSentElsewhere(d.status);
            return;
          }
          if (d.updated_at === base.current) return;
          if (dirty.current) putConflict({ updated_at: d.updated_at });
          else {
            showDraft(d);
            setStatus(t('compose.reloaded'));
          }
        })
        .catch(() => undefined)
        .finally(() => {
          looking = false;
        });
    };
    document.addEventListener('visibilitychange', check);
    window.addEventListener('focus', check);
    return () => {
      document.removeEventListener('visibilitychange', check);
      window.removeEventListener('focus', check);
    };
  }, [accounts]);

  /** The other tab's text replaces this one. */
  async function takeTheirs() {
    const id = currentId.current;
    if (id === null) return;
    try {
      const d = await get<DraftDetail>(`/api/v2/drafts/${id}`);
      if (timer.current) window.clearTimeout(timer.current);
      showDraft(d);
      dirty.current = false;
      dropKeptComposition(slot.current);
      putConflict(null);
      setSaveError('');
      setStatus(t('compose.reloaded'));
    } catch (err) {
      setSaveError(errorText(err));
    }
  }

  /** Whether the draft on the service holds exactly this text; then the next change is based on it. */
  async function holdsThisText(f: Fields): Promise<boolean> {
    const id = currentId.current;
    if (id === null) return false;
    const d = await get<DraftDetail>(`/api/v2/drafts/${id}`).catch(() => null);
    if (!d || d.status !== 'editing' || !sameText(f, d)) return false;
    base.current = d.updated_at;
    return true;
  }

  /** After a refused change: whether the draft went out elsewhere (then said, and true). */
  async function noLongerEditing(): Promise<boolean> {
    const id = currentId.current;
    if (id === null) return false;
    const d = await get<DraftDetail>(`/api/v2/drafts/${id}`).catch(() => null);
    if (!d || d.status === 'editing') return false;
    putSentElsewhere(d.status);
    return true;
  }

  /** The text here becomes a mail of its own, created as a new draft. */
  async function keepAsNew() {
    const f = fieldsRef.current;
    if (!f) return;
    if (timer.current) window.clearTimeout(timer.current);
    const from = slot.current;
    currentId.current = null;
    base.current = null;
    slot.current = newSlot();
    // The sent mail keeps its files; this one starts without them.
    setAttachments([]);
    setCloudLinks([]);
    setScheduledAt(null);
    putConflict(null);
    putSentElsewhere(null);
    keepHere();
    dropKeptComposition(from);
    try {
      await save(f);
      setStatus(t('compose.keptAsNew'));
    } catch {
      /* the reason is shown; the text stays kept */
    }
  }

  async function copyText() {
    const body = fieldsRef.current?.body ?? '';
    try {
      await navigator.clipboard.writeText(body);
      notify(t('compose.copied'));
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  /** This text replaces the other tab's, knowingly. */
  function keepMine() {
    const c = conflictRef.current;
    if (!c) return;
    base.current = c.updated_at;
    putConflict(null);
    if (fieldsRef.current) save(fieldsRef.current).catch(() => undefined);
  }

  useEffect(() => {
    // Only when nothing in the composer has the focus yet: a user (or a test)
    // already typing must not have the text moved elsewhere. A reply has its
    // recipients: the cursor goes to the start of the body; new mail and a
    // forward start in To.
    const to = toRef.current;
    if (!fields || seed.kind === 'draft' || !to) return;
    const composer = to.closest('.composer');
    const active = document.activeElement;
    if (active && active !== document.body && composer?.contains(active)) return;
    const body = bodyRef.current;
    if ((seed.kind === 'reply' || seed.kind === 'replyAll') && body && fields.to.trim() !== '') {
      body.focus();
      body.setSelectionRange(0, 0);
      body.scrollTop = 0;
    } else {
      to.focus();
    }
  }, [fields === null]);

  function defaultSignature(sigs: SignatureList | null, account: string): string {
    if (!sigs) return '';
    return sigs.account_defaults[account.toLowerCase()] ?? sigs.default_id ?? '';
  }

  function draftBody(f: Fields) {
    const sig = signatures?.items.find((s) => s.id === f.signatureId) ?? null;
    const h = hiddenRef.current;
    return {
      to: addresses(f.to),
      cc: addresses(f.cc),
      bcc: addresses(f.bcc),
      subject: f.subject,
      body_text: f.body,
      quote_text: h.quote_text ?? '',
      quote_html: h.quote_html ?? '',
      signature_id: f.signatureId,
      signature_text: sig ? sig.plain_text : '',
      in_reply_to: h.in_reply_to ?? '',
      references: h.references,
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
      const parts = await post<DraftAttachment[]>(`/api/v2/drafts/${id}/attachments/from-archive`, {
        artifact_id: seed.source.id,
        part_ids: carry.map((a) => a.id),
      });
      const sizes = new Map(carry.map((a) => [a.filename ?? '', a.size]));
      setAttachments((l) => [...parts.map((p) => ({ ...p, size: sizes.get(p.filename) ?? null })), ...l]);
      setCarried('done');
    } catch (err) {
      setCarried('failed');
      setCarryError(errorText(err));
    }
  }

  /** What a change says of the state it was made from. */
  function basedOn(): { base_updated_at?: string } {
    return base.current ? { base_updated_at: base.current } : {};
  }

  /** No account of the registry sends this new mail yet (a reply to a removed account's mail). */
  function unchosen(f: Fields): boolean {
    return currentId.current === null && accounts !== null && accounts.length > 0 && !accounts.some((a) => a.email === f.account);
  }

  /** Saves now; answers the draft id. One save at a time. */
  async function save(f: Fields): Promise<number | null> {
    // This save carries the newest text: a pending one after the pause would only repeat it.
    if (timer.current) window.clearTimeout(timer.current);
    if (saving.current) await saving.current;
    // Kept in the browser first: should this save fail, or the page go
    // before its answer, the text is still there to be saved later.
    keepHere();
    if (unchosen(f)) {
      // Refused here, with the reason: the service would take some other account.
      dirty.current = true;
      setSaveError(t('compose.chooseAccount'));
      throw new Error(t('compose.chooseAccount'));
    }
    const run = (async () => {
      dirty.current = false;
      const body = draftBody(f);
      const names = namesOf(f.to, f.cc, f.bcc);
      if (currentId.current === null) {
        // On create an empty text would be stored as such; absent fields are nothing.
        const createBody: Record<string, unknown> = { ...body, account: f.account || null };
        for (const k of ['quote_text', 'quote_html', 'signature_id', 'signature_text', 'in_reply_to']) {
          if (createBody[k] === '') createBody[k] = null;
        }
        const created = await post<{ id: number; updated_at?: string | null }>('/api/v2/drafts', createBody);
        currentId.current = created.id;
        base.current = created.updated_at ?? null;
        keepNames(created.id, names);
        await carryAttachments(created.id);
        return created.id;
      }
      const id = currentId.current;
      if (richBody.current && richBody.current.text !== f.body) {
        // An empty rich body clears it together with the plain text, which
        // the second request then sets.
        base.current = (await patch<DraftValue>(`/api/v2/drafts/${id}`, { body_html: '', ...basedOn() })).updated_at;
        richBody.current = null;
        setRich(false);
      }
      base.current = (await patch<DraftValue>(`/api/v2/drafts/${id}`, { ...body, ...basedOn() })).updated_at;
      keepNames(id, names);
      return id;
    })();
    saving.current = run;
    try {
      const id = await run;
      // Only the text this save carried is on the service: newer typing stays kept.
      if (fieldsRef.current === f && !dirty.current) dropKeptComposition(slot.current);
      else keepHere();
      setStatus(t('compose.saved'));
      setSaveError('');
      return id;
    } catch (err) {
      // What was written is still not on the service: it stays dirty so
      // closing tries again and refuses to drop it.
      dirty.current = true;
      if (err instanceof ApiError && err.code === 'draft.conflict' && (await holdsThisText(f))) {
        // The newer state is this very text (the request that went with the
        // last page landed after this page read the draft): nothing to decide.
        if (fieldsRef.current === f) {
          dirty.current = false;
          dropKeptComposition(slot.current);
        }
        setStatus(t('compose.saved'));
        setSaveError('');
        return currentId.current;
      }
      if (err instanceof ApiError && err.code === 'draft.conflict') {
        const current = err.params.updated_at;
        putConflict({ updated_at: typeof current === 'string' ? current : null });
        setSaveError('');
      } else if (err instanceof ApiError && err.status === 401) {
        waitForSignIn();
        setSaveError('');
      } else if (err instanceof ApiError && err.code === 'draft.updateFailed' && (await noLongerEditing())) {
        setSaveError('');
      } else {
        setSaveError(errorText(err));
      }
      throw err;
    } finally {
      saving.current = null;
    }
  }

  /** The draft's id for an upload: the draft is saved (created) first when needed. */
  async function ensureDraft(): Promise<number> {
    if (timer.current) window.clearTimeout(timer.current);
    const f = fieldsRef.current;
    if (currentId.current !== null && !dirty.current) {
      if (saving.current) await saving.current;
      return currentId.current;
    }
    if (!f) throw new Error(t('list.loading'));
    const id = await save(f);
    if (id === null) throw new Error(t('compose.notSaved', { error: '' }));
    return id;
  }

  function update(change: Partial<Fields>) {
    const base = fieldsRef.current;
    if (!base) return;
    const next = { ...base, ...change };
    if (change.account !== undefined && change.signatureId === undefined) {
      next.signatureId = defaultSignature(signatures, change.account);
    }
    putFields(next);
    dirty.current = true;
    setStatus('');
    setSaveError('');
    if (signedOutRef.current) keepHere();
    scheduleSave();
  }

  const up = useAttachments({
    attachments,
    setAttachments,
    cloudLinks,
    setCloudLinks,
    ensureDraft,
    account: fields?.account ?? '',
    cloud,
    onCloudLink: (row) => {
      const body = fieldsRef.current?.body ?? '';
      update({ body: `${body.replace(/\s+$/, '')}${body.trim() ? '\n\n' : ''}${cloudLinkText(row)}\n` });
    },
    onCloudRemoved: (row) => {
      const body = fieldsRef.current?.body ?? '';
      const line = cloudLinkText(row);
      if (body.includes(line)) update({ body: body.replace(`${line}\n`, '').replace(line, '') });
    },
  });

  function recipientsOf(f: Fields): string[] {
    return [...addresses(f.to), ...addresses(f.cc), ...addresses(f.bcc)];
  }

  /** Saved, with at least one recipient: the id to send or schedule, else null with the reason shown. */
  async function ready(f: Fields): Promise<number | null> {
    if (timer.current) window.clearTimeout(timer.current);
    if (recipientsOf(f).length === 0) {
      // Refused here: the service would freeze the draft on a send that cannot go.
      setSaveError(t('compose.noRecipients'));
      toRef.current?.focus();
      return null;
    }
    if (up.uploads.some((u) => !u.error)) {
      setSaveError(t('compose.uploadsPending'));
      return null;
    }
    return save(f);
  }

  async function send() {
    const f = fieldsRef.current;
    if (!f || busy || scheduledAt || sentElsewhereRef.current) return;
    setBusy(true);
    try {
      const id = await ready(f);
      if (id === null) return;
      const result = await confirmAndSend(id, f.account, recipientsOf(f), undefined, {
        subject: f.subject.trim() === '',
        text: f.body.trim() === '' && !hiddenRef.current.quote_text && attachments.length === 0 && cloudLinks.length === 0,
      });
      if (result === 'cancelled') return;
      if (result === 'failed') {
        // A frozen draft cannot be edited here; it waits in the outbox.
        const now = await get<DraftDetail>(`/api/v2/drafts/${id}`).catch(() => null);
        if (now && now.status === 'editing') {
          base.current = now.updated_at;
          return;
        }
      }
      onClose();
    } catch (err) {
      // Sent elsewhere meanwhile: the composer says so with what can be done.
      if (!sentElsewhereRef.current) notify(errorText(err), 'error');
    } finally {
      setBusy(false);
    }
  }

  async function schedule(iso: string) {
    const f = fieldsRef.current;
    if (!f || busy) return;
    setBusy(true);
    try {
      const id = await ready(f);
      if (id === null) return;
      const recipients = recipientsOf(f);
      const ok = await askConfirm({
        title: t('schedule.confirmTitle'),
        body: t('schedule.confirmBody', { when: longDate(iso), account: f.account, count: recipients.length, recipients: recipients.join(', ') }),
        okLabel: t('schedule.submit'),
      });
      if (!ok) return;
      const answer = await request<DraftValue>('POST', `/api/v2/drafts/${id}/schedule`, {
        body: { scheduled_at: iso },
        confirm: `schedule_v2_draft:${id}`,
      });
      base.current = answer.updated_at;
      setScheduledAt(answer.scheduled_at ?? iso);
      setPanel(null);
      archiveChanged();
      notify(t('schedule.done', { when: longDate(answer.scheduled_at ?? iso) }));
    } catch (err) {
      setSaveError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function unschedule() {
    const id = currentId.current;
    if (id === null || busy) return;
    setBusy(true);
    try {
      // Taking the schedule back is a change of the draft: the next save is based on it.
      base.current = (await post<DraftValue>(`/api/v2/drafts/${id}/unschedule`)).updated_at;
      setScheduledAt(null);
      archiveChanged();
      notify(t('schedule.cancelled'));
    } catch (err) {
      setSaveError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function applyTemplate(id: string) {
    const tpl = templates.find((x) => x.id === id);
    const f = fieldsRef.current;
    if (!tpl || !f) return;
    if (f.body.trim() !== '' && f.body !== tpl.body_text) {
      const ok = await askConfirm({ title: t('templates.replaceTitle', { name: tpl.name }), body: t('templates.replaceBody'), okLabel: t('templates.apply') });
      if (!ok) return;
    }
    update({ body: tpl.body_text, subject: tpl.subject && !f.subject.trim() ? tpl.subject : f.subject });
  }

  async function discard() {
    const f = fieldsRef.current;
    const files = attachments.length + cloudLinks.length;
    const written = f !== null && (f.body.trim() !== '' || f.subject.trim() !== '' || recipientsOf(f).length > 0);
    if (written || files > 0 || currentId.current !== null) {
      const ok = await askConfirm({
        title: t('compose.discardTitle'),
        body: files > 0 ? t('compose.discardBodyFiles', { count: files }) : t('compose.discardBody'),
        danger: true,
        okLabel: t('compose.discard'),
      });
      if (!ok) return;
    }
    if (timer.current) window.clearTimeout(timer.current);
    const id = currentId.current;
    if (id !== null) {
      try {
        await del(`/api/v2/drafts/${id}`);
        keepNames(id, {});
      } catch (err) {
        notify(errorText(err), 'error');
        return;
      }
    }
    dropKeptComposition(slot.current);
    // Files put on the cloud storage for this mail were never sent: their
    // public links go with the draft.
    for (const row of cloudLinks) {
      try {
        await del(`/api/v2/cloud-attachments/${row.id}`);
      } catch (err) {
        notify(t('compose.cloudKept', { name: row.filename, error: errorText(err) }), 'error');
      }
    }
    onClose();
  }

  async function close() {
    if (timer.current) window.clearTimeout(timer.current);
    const f = fieldsRef.current;
    if (f && dirty.current && !scheduledAt) {
      try {
        await save(f);
      } catch (err) {
        // Never close over text the service does not hold: the composer
        // stays open with the reason, for the user to mend or discard.
        notify(t('compose.notSaved', { error: errorText(err) }), 'error');
        return;
      }
    }
    dropKeptComposition(slot.current);
    onClose();
  }

  // Leaving the page with text the service does not hold asks first; when
  // the user leaves all the same, the newest text goes out with the page
  // (a request the browser finishes after the page is gone).
  useEffect(() => {
    const onLeave = (e: BeforeUnloadEvent) => {
      if (!dirty.current) return;
      e.preventDefault();
      e.returnValue = '';
    };
    const onGone = () => {
      const f = fieldsRef.current;
      if (!dirty.current || !f || scheduledAt) return;
      if (timer.current) window.clearTimeout(timer.current);
      const id = currentId.current;
      // Kept first in any case: the request below may be refused (a sign-in
      // that ended unnoticed) and its answer is never seen; the next opening
      // finds the text and saves it, or finds it saved.
      keepHere(id === null && !saving.current && !holding() && !sessionLost());
      // Signed out, or over a newer state: the service would refuse it, so
      // the text waits in local storage for the next opening instead.
      if (holding() || sessionLost()) return;
      // A draft still being created would be created twice; a rich body
      // changed here needs two requests in order: both are left to the question.
      if ((id === null && saving.current) || (richBody.current && richBody.current.text !== f.body)) return;
      const body = draftBody(f);
      if (id !== null) keepNames(id, namesOf(f.to, f.cc, f.bcc));
      if (id === null) void request('POST', '/api/v2/drafts', { body: { ...body, account: f.account || null }, keepalive: true }).catch(() => undefined);
      else void request('PATCH', `/api/v2/drafts/${id}`, { body: { ...body, ...basedOn() }, keepalive: true }).catch(() => undefined);
      dirty.current = false;
    };
    window.addEventListener('beforeunload', onLeave);
    window.addEventListener('pagehide', onGone);
    return () => {
      window.removeEventListener('beforeunload', onLeave);
      window.removeEventListener('pagehide', onGone);
    };
  }, [scheduledAt, signatures]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        if (e.defaultPrevented) return;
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
  const chosenSig = sigChoices.find((s) => s.id === fields.signatureId) ?? null;
  const named = [...parseRecipients(fields.to), ...parseRecipients(fields.cc), ...parseRecipients(fields.bcc)].filter((r) => r.name);
  const frozen = scheduledAt !== null;
  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  const carryNote =
    carry.length > 0 && carried !== 'done' ? (
      <div class={carried === 'failed' ? 'composer-error' : 'muted'} role={carried === 'failed' ? 'alert' : undefined} data-testid="compose-carry" data-state={carried}>
        {carried === 'failed'
          ? t('compose.attachFailed', { list: carry.map((a) => a.filename ?? a.part_path).join(', '), error: carryError })
          : t('compose.attachCarried', { list: carry.map((a) => a.filename ?? a.part_path).join(', ') })}
      </div>
    ) : null;
  return (
    <div
      class={`composer${dragging ? ' dragging' : ''}`}
      role="dialog"
      aria-label={t('compose.title')}
      data-testid="composer"
      onDragEnter={(e) => {
        if (!hasFiles(e) || frozen) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragOver={(e) => {
        if (!hasFiles(e) || frozen) return;
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      }}
      onDragLeave={(e) => {
        const to = e.relatedTarget as Node | null;
        if (!to || !(e.currentTarget as HTMLElement).contains(to)) setDragging(false);
      }}
      onDrop={(e) => {
        if (!hasFiles(e) || frozen) return;
        e.preventDefault();
        setDragging(false);
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (files.length) up.start(files, false);
      }}
    >
      <div class="composer-head">
        <h2>{fields.subject || t('compose.title')}</h2>
        <button type="button" class="link" onClick={() => void close()} aria-label={t('compose.close')}>
          ✕
        </button>
      </div>
      {dragging && (
        <div class="composer-drop" data-testid="compose-drop">
          {t('compose.dropHere')}
        </div>
      )}
      {/* Not a form: Enter in To or Subject would submit it, and sending
          is asked for only by the Send button or Ctrl+Enter. */}
      <div class="composer-form">
        {frozen && (
          <div class="compose-scheduled" role="status" data-testid="compose-scheduled">
            <span>{t('schedule.banner', { when: longDate(scheduledAt) })}</span>
            <button type="button" disabled={busy} onClick={() => void unschedule()} data-testid="compose-unschedule">
              {t('schedule.cancel')}
            </button>
          </div>
        )}
        <fieldset class="composer-fields" disabled={frozen}>
          <label>
            <span>{t('compose.from')}</span>
            <select value={fields.account} onChange={(e) => update({ account: (e.currentTarget as HTMLSelectElement).value })} data-testid="compose-account">
              {unchosen(fields) && (
                <option value="" disabled>
                  {t('compose.chooseAccountOption')}
                </option>
              )}
              {accounts.map((a) => (
                <option key={a.email} value={a.email}>
                  {a.label ? `${a.email} (${a.label})` : a.email}
                </option>
              ))}
            </select>
          </label>
          {unchosen(fields) ? (
            <div class="compose-note" role="note" data-testid="compose-choose-account">
              {t('compose.chooseAccount')}
            </div>
          ) : (
            <div class="compose-note muted" data-testid="compose-from-note">
              {t('compose.fromAddressOnly', { address: fields.account })}
            </div>
          )}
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
          {named.length > 0 && (
            <div class="compose-note muted" data-testid="compose-names-note">
              {t('compose.namesNotSent', { list: named.map((r) => `${formatRecipient(r)} → ${r.address}`).join('; ') })}
            </div>
          )}
          <label>
            <span>{t('compose.subject')}</span>
            <input type="text" value={fields.subject} onInput={(e) => update({ subject: (e.currentTarget as HTMLInputElement).value })} data-testid="compose-subject" />
          </label>
          <textarea
            ref={bodyRef}
            class="composer-body"
            dir="auto"
            aria-label={t('compose.body')}
            value={fields.body}
            onInput={(e) => update({ body: (e.currentTarget as HTMLTextAreaElement).value })}
            data-testid="compose-body"
          />
          {rich && (
            <div class="compose-hint muted" data-testid="compose-rich-note">
              {t('compose.richBody')}
            </div>
          )}
          {chosenSig && chosenSig.display_html && (
            <div class="compose-signature" data-testid="compose-signature-preview">
              <span class="muted">-- </span>
              <HtmlPreview html={chosenSig.display_html} />
            </div>
          )}
          <AttachmentBar state={{ attachments, setAttachments, cloudLinks, setCloudLinks }} up={up} cloud={cloud} carryNote={carryNote} sendLimit={accounts.find((a) => a.email === fields.account)?.attachment_limit_bytes ?? null} />
        </fieldset>
        {saveError && (
          <div class="composer-error" role="alert" data-testid="compose-error">
            {saveError}
          </div>
        )}
        {conflict && (
          <div class="composer-error" role="alert" data-testid="compose-conflict">
            <span>{t('draft.conflict')}</span>{' '}
            <button type="button" onClick={() => void takeTheirs()} data-testid="compose-conflict-reload">
              {t('compose.conflictReload')}
            </button>{' '}
            <button type="button" onClick={keepMine} data-testid="compose-conflict-keep">
              {t('compose.conflictKeep')}
            </button>
          </div>
        )}
        {sentElsewhere && (
          <div class="composer-error" role="alert" data-testid="compose-sent-elsewhere" data-status={sentElsewhere}>
            <span>{t(sentElsewhere === 'sent' ? 'compose.sentElsewhere' : 'compose.frozenElsewhere')}</span>{' '}
            <button type="button" onClick={() => void keepAsNew()} data-testid="compose-keep-new">
              {t('compose.keepAsNew')}
            </button>{' '}
            <button type="button" onClick={() => void copyText()} data-testid="compose-copy">
              {t('compose.copyText')}
            </button>
          </div>
        )}
        {signedOut && (
          <div class="notice" role="status" data-testid="compose-signed-out">
            {t('compose.signedOut')}
          </div>
        )}
        {hidden.quote_text && (
          // Line by line: a quoted right-to-left line runs right to left under a left-to-right header.
          <pre class="quote" data-testid="compose-quote">
            {hidden.quote_text.split('\n').map((line, i) => (
              <div key={i} dir="auto">
                {line || '\u00a0'}
              </div>
            ))}
          </pre>
        )}
        {panel === 'assist' && !frozen && (
          <AssistPanel
            artifactId={seed.kind === 'new' || seed.kind === 'draft' || seed.kind === 'kept' ? null : seed.source.id}
            account={fields.account}
            recipients={recipientsOf(fields)}
            draftText={fields.body}
            templates={templates}
            onUse={(subject, body) => {
              update({ subject: subject || fields.subject, body });
              setPanel(null);
            }}
            onClose={() => setPanel(null)}
          />
        )}
        {panel === 'schedule' && !frozen && <SchedulePanel busy={busy} onSchedule={(iso) => void schedule(iso)} onClose={() => setPanel(null)} />}
        <fieldset class="composer-actions" disabled={frozen}>
          <label class="inline">
            <span>{t('compose.signature')}</span>
            <select value={fields.signatureId} onChange={(e) => update({ signatureId: (e.currentTarget as HTMLSelectElement).value })} data-testid="compose-signature">
              <option value="">{t('compose.noSignature')}</option>
              {sigChoices.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
          </label>
          {templates.length > 0 && (
            <select
              value=""
              aria-label={t('templates.apply')}
              onChange={(e) => {
                const sel = e.currentTarget as HTMLSelectElement;
                const id = sel.value;
                sel.value = '';
                if (id) void applyTemplate(id);
              }}
              data-testid="compose-template"
            >
              <option value="">{t('templates.apply')}</option>
              {templates.map((tpl) => (
                <option key={tpl.id} value={tpl.id}>
                  {tpl.name}
                </option>
              ))}
            </select>
          )}
          <button type="button" class={panel === 'assist' ? 'active' : ''} aria-pressed={panel === 'assist'} onClick={() => setPanel(panel === 'assist' ? null : 'assist')} data-testid="compose-assist">
            {t('assist.open')}
          </button>
          <span class="muted" data-testid="compose-status">
            {status}
          </span>
          <button type="button" onClick={() => void discard()} data-testid="compose-discard">
            {t('compose.discard')}
          </button>
          <button type="button" onClick={() => fieldsRef.current && save(fieldsRef.current).catch(() => undefined)} data-testid="compose-save">
            {t('compose.save')}
          </button>
          <button type="button" aria-pressed={panel === 'schedule'} onClick={() => setPanel(panel === 'schedule' ? null : 'schedule')} data-testid="compose-schedule">
            {t('schedule.open')}
          </button>
          <button type="button" class="primary" disabled={busy} onClick={() => void send()} data-testid="compose-send">
            {t('compose.send')}
          </button>
        </fieldset>
      </div>
    </div>
  );
}
