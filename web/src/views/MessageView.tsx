// The reading pane: one message with its conversation, its sanitised HTML body
// in a sandboxed frame (remote images blocked and counted unless the user asks
// for them), attachments, raw download, local state and remote moves.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, buildUrl, get, isGone } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { byteSize, longDate, subjectText } from '../format';
import type { Address, MessageDetail, MessageState, ThreadAnswer } from '../types';
import { askConfirm, notify } from './Dialog';
import { changeState, moveMessages, stateChanges, threadLoaded } from './mailActions';
import { Conversation, PlainBody } from './Conversation';
import { useAccountRoles } from './Folders';
import { SendReport } from './SendReport';
import { callWithResult, hasBridge } from '../bridge';
import { lazy } from './lazy';

/** The AI panel comes in a chunk of its own: the first list page does not wait for it. */
export const AiPanel = lazy(() => import('./ai/AiPanel').then((m) => m.AiPanel));

addTexts({
  zh: {
    'msg.notJunk': '不是垃圾邮件',
    'msg.goneHint': '它可能已被移出档案（冷归档、清除账户或恢复备份）。',
    'msg.moreRecipients': '等 {{count}} 人',
    'msg.fewerRecipients': '收起',
    'move.noFolderOption': '{{target}}（服务器上没有这个目录）',
  },
  en: {
    'msg.notJunk': 'Not junk',
    'msg.goneHint': 'It may have been taken out of the archive (a cold-archive pack, a removed account or a restored backup).',
    'msg.moreRecipients': 'and {{more}} more',
    'msg.fewerRecipients': 'Show fewer',
    'move.noFolderOption': '{{target}} (no such folder on the server)',
  },
});

/** Recipients shown before the rest fold into "and N more". */
const RECIPIENTS_SHOWN = 3;

/** An address list that breaks between addresses, never inside one, and folds a long one. */
function Recipients({ list, testid }: { list: Address[]; testid?: string }) {
  const [all, setAll] = useState(false);
  const fold = list.length > RECIPIENTS_SHOWN + 1;
  const shown = fold && !all ? list.slice(0, RECIPIENTS_SHOWN) : list;
  return (
    <dd translate={false} data-testid={testid}>
      {shown.map((a, i) => {
        const text = a.name ? `${a.name} <${a.address}>` : a.address;
        return (
          <span key={i}>
            <span class="addr" dir="auto" title={text}>
              {text}
            </span>
            {i < shown.length - 1 ? ', ' : ' '}
          </span>
        );
      })}
      {fold && (
        <button type="button" class="link" aria-expanded={all} onClick={() => setAll(!all)} data-testid="recipients-more">
          {all ? t('msg.fewerRecipients') : t('msg.moreRecipients', { count: list.length, more: list.length - RECIPIENTS_SHOWN })}
        </button>
      )}
    </dd>
  );
}

export type ComposeMode = 'reply' | 'replyAll' | 'forward';

interface Props {
  id: number;
  account: string | null;
  /** The scope is a removed account whose mail is kept: nothing that needs its server is offered. */
  removed?: boolean;
  /** Bumped when the archive changed (a move, a sync): the message is read again, in place. */
  version: number;
  onCompose: (mode: ComposeMode, detail: MessageDetail) => void;
  onOpen: (id: number) => void;
  /** Back to the list, where the two do not fit side by side (shown there only). */
  onBack?: () => void;
  /** The message shown is not in the account chosen since (404 in the new scope): it closes. */
  onOutOfScope?: () => void;
}

const MOVE_TARGETS = ['archive', 'trash', 'junk', 'inbox'] as const;

// A body that sets its own colours (font colours, cell backgrounds) was
// written for a light page: the reading document then drops its dark
// appearance, whatever the reader's scheme.
function keepsOwnColours(doc: Document): boolean {
  return doc.body?.querySelector('font[color], [bgcolor]') != null;
}

export function MessageView({ id, account, removed = false, version, onCompose, onOpen, onBack, onOutOfScope }: Props) {
  const [detail, setDetail] = useState<MessageDetail | null>(null);
  const [thread, setThread] = useState<ThreadAnswer | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [allowImages, setAllowImages] = useState(false);
  const [blocked, setBlocked] = useState(0);
  const [frameHeight, setFrameHeight] = useState(200);
  const frame = useRef<HTMLIFrameElement>(null);
  const scope = account ?? undefined;
  const shownVersion = useRef(version);
  // The message and scope last shown: the same message asked again in another scope.
  const shownIn = useRef<{ id: number; account: string | null } | null>(null);
  const roles = useAccountRoles();

  useEffect(() => {
    const ctl = new AbortController();
    setDetail(null);
    setThread(null);
    setError(null);
    setAllowImages(false);
    setBlocked(0);
    shownVersion.current = version;
    get<MessageDetail>(`/api/v2/messages/${id}`, { account: scope }, ctl.signal)
      .then((d) => {
        shownIn.current = { id, account };
        setDetail(d);
        // Opening marks it read; that is no change of the user's to undo.
        if (!d.state.is_read) void setState(d, { is_read: true }, false);
      })
      .catch((err) => {
        if (ctl.signal.aborted) return;
        const before = shownIn.current;
        if (err instanceof ApiError && err.status === 404 && before?.id === id && before.account !== account && onOutOfScope) {
          onOutOfScope();
          return;
        }
        setError(err);
      });
    get<ThreadAnswer>(`/api/v2/messages/${id}/thread`, { account: scope }, ctl.signal)
      .then((th) => {
        setThread(th);
        threadLoaded.set(th.messages.map((m) => ({ id: m.id, state: m.state })));
      })
      .catch(() => setThread(null));
    return () => ctl.abort();
  }, [id, account]);

  // The archive changed (this message was moved, a sync ran): where the
  // message lies now decides what the Move menu offers, so it is read again
  // without clearing what is shown.
  useEffect(() => {
    if (shownVersion.current === version) return;
    shownVersion.current = version;
    // A message that is gone stays gone: it is not asked for again.
    if (error !== null) return;
    const ctl = new AbortController();
    get<MessageDetail>(`/api/v2/messages/${id}`, { account: scope }, ctl.signal)
      .then((d) => setDetail((old) => (old && old.id === d.id ? { ...d, state: old.state } : old)))
      .catch((err) => {
        // Taken out of the archive while open: said once, not asked for again.
        if (isGone(err)) setError(err);
      });
    return () => ctl.abort();
  }, [version]);

  // Changes made elsewhere (the list, its selection, an undo) to this message.
  useEffect(
    () =>
      stateChanges.subscribe((c) => {
        if (c && c.id === id) setDetail((old) => (old && old.id === c.id ? { ...old, state: { ...old.state, ...c.state } } : old));
      }),
    [id],
  );

  // From the detail's own id: on a switch the previous detail is still held
  // for one render, and its HTML part says nothing of the next message.
  const bodyUrl = detail && detail.id === id && detail.html_part_id
    ? buildUrl(`/api/v2/messages/${detail.id}/body.html`, {
        account: scope,
        allow_remote_images: allowImages ? 'true' : undefined,
      })
    : null;

  // The frame shows the document; the count of left-out images travels in a
  // header that a frame cannot read, so the same document is asked for once more.
  useEffect(() => {
    if (!bodyUrl) return;
    const ctl = new AbortController();
    fetch(bodyUrl, { credentials: 'same-origin', signal: ctl.signal })
      .then((res) => setBlocked(Number(res.headers.get('X-Remote-Images-Blocked') ?? '0') || 0))
      .catch(() => undefined);
    return () => ctl.abort();
  }, [bodyUrl]);

  const onFrameLoad = () => {
    // Same origin (allow-same-origin without scripts): the page can measure it.
    const doc = frame.current?.contentDocument;
    if (!doc?.documentElement) return;
    // The frame element stays while messages change: say it for each load.
    const light = keepsOwnColours(doc);
    if (light) doc.documentElement.classList.add('theme-light');
    frame.current?.setAttribute('data-surface', light ? 'light' : 'scheme');
    setFrameHeight(Math.max(120, doc.documentElement.scrollHeight + 16));
    // Keys pressed after a click into the body go to the frame's document;
    // handed on to the page, the shortcuts keep working.
    doc.addEventListener('keydown', (e) => {
      const copy = new KeyboardEvent('keydown', e);
      window.dispatchEvent(copy);
      if (copy.defaultPrevented) e.preventDefault();
    });
  };

  async function setState(d: MessageDetail, change: Partial<MessageState>, undoable = true) {
    await changeState([{ id: d.id, state: d.state }], change, undoable);
  }

  async function move(d: MessageDetail, role: (typeof MOVE_TARGETS)[number]) {
    let acct = account;
    if (!acct) {
      if (d.account_candidates.length > 1) {
        notify(t('move.chooseAccount'), 'error');
        return;
      }
      acct = d.account_candidates[0] ?? null;
    }
    const ok = await askConfirm({
      title: t('move.confirmTitle', { target: t(`move.${role}`) }),
      body: t('move.confirmBody', { account: acct ?? '' }),
      danger: role === 'trash' || role === 'junk',
    });
    if (!ok) return;
    if (await moveMessages([d.id], role, acct, new Map([[d.id, d.active_mailbox_roles]]))) notify(t('move.done'));
  }

  // Inside the desktop window: save every attachment into a chosen folder.
  async function saveAll(d: MessageDetail) {
    const picked = await callWithResult('pick_directory', { start_directory: '~/Downloads' }, ['picked']);
    const directory = picked?.directory;
    if (typeof directory !== 'string' || directory === '') return;
    const items = d.attachments.map((p) => ({
      id: p.id,
      url: new URL(buildUrl(`/api/v2/parts/${p.id}/content`, { account: scope }), window.location.href).href,
      filename: p.filename ?? 'unnamed',
    }));
    const done = await callWithResult('save_attachments', { directory, items }, ['done', 'error']);
    if (!done) return;
    if (done.event === 'error') notify(t('msg.saveFailed', { kind: String(done.kind ?? '') }), 'error');
    else {
      const written = Array.isArray(done.written) ? done.written.length : 0;
      const failed = Array.isArray(done.failed) ? done.failed.length : 0;
      notify(t('msg.saved', { written, failed, directory }), failed ? 'error' : 'info');
    }
  }

  // Keyboard actions on the open message.
  useEffect(() => {
    if (!detail) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey) return;
      const tag = (e.target as HTMLElement | null)?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      const s = detail.state;
      if (e.key === 'r') onCompose('reply', detail);
      else if (e.key === 'a') onCompose('replyAll', detail);
      else if (e.key === 'f') onCompose('forward', detail);
      else if (e.key === 's') void setState(detail, { is_starred: !s.is_starred });
      else if (e.key === 'u') void setState(detail, { is_read: !s.is_read });
      else if (e.key === '#') void setState(detail, { is_hidden: !s.is_hidden });
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [detail]);

  if (error !== null) {
    // Taken out of the archive (410); a message that is not found here is said as such.
    const gone = error instanceof ApiError && error.status === 410;
    return (
      <section class="reader">
        {onBack && (
          <button type="button" class="back-button" onClick={onBack} data-testid="back">
            {t('fit.back')}
          </button>
        )}
        <div class="error-box" role="alert" data-testid="reader-error" data-gone={gone ? 'true' : undefined}>
          {gone ? t('message.gone') : errorText(error)}
          {gone && <div class="muted">{t('msg.goneHint')}</div>}
        </div>
      </section>
    );
  }
  if (!detail) {
    return (
      <section class="reader">
        {onBack && (
          <button type="button" class="back-button" onClick={onBack} data-testid="back">
            {t('fit.back')}
          </button>
        )}
        <div class="muted">{t('list.loading')}</div>
      </section>
    );
  }
  const s = detail.state;
  const partUrl = (partId: number) => buildUrl(`/api/v2/parts/${partId}/content`, { account: scope });
  // Only the folders the account has on its server are offered; those it
  // lacks are named as such. Unknown (not synced yet): all of them.
  const moveAccount = account ?? (detail.account_candidates.length === 1 ? detail.account_candidates[0] : null);
  const known = moveAccount ? roles[moveAccount] : undefined;
  const targets = MOVE_TARGETS.filter((r) => !detail.active_mailbox_roles.includes(r) && (!known || known.includes(r)));
  const lacking = known ? MOVE_TARGETS.filter((r) => !known.includes(r)) : [];
  return (
    <section class="reader" data-testid="reader" data-id={detail.id}>
      <header class="reader-head">
        {onBack && (
            <button type="button" class="back-button" onClick={onBack} data-testid="back">
              {t('fit.back')}
            </button>
          )}
        <h1 class="reader-subject" translate={false} dir="auto" data-testid="reader-subject">
          {subjectText(detail.subject)}
        </h1>
        <div class="toolbar" role="toolbar">
          <button type="button" onClick={() => onCompose('reply', detail)} data-testid="reply">
            {t('msg.reply')}
          </button>
          <button type="button" onClick={() => onCompose('replyAll', detail)}>
            {t('msg.replyAll')}
          </button>
          <button type="button" onClick={() => onCompose('forward', detail)} data-testid="forward">
            {t('msg.forward')}
          </button>
          <span class="sep" />
          <button type="button" onClick={() => setState(detail, { is_read: !s.is_read })} data-testid="toggle-read">
            {s.is_read ? t('msg.markUnread') : t('msg.markRead')}
          </button>
          <button type="button" onClick={() => setState(detail, { is_starred: !s.is_starred })} data-testid="toggle-star">
            {s.is_starred ? t('msg.unstar') : t('msg.star')}
          </button>
          <button type="button" onClick={() => setState(detail, { is_hidden: !s.is_hidden })} data-testid="toggle-hidden">
            {s.is_hidden ? t('msg.unhide') : t('msg.hide')}
          </button>
          {!removed && detail.active_mailbox_roles.includes('junk') && (
            <button type="button" onClick={() => void move(detail, 'inbox')} data-testid="not-junk">
              {t('msg.notJunk')}
            </button>
          )}
          {!removed && (
            <select
              aria-label={t('msg.moveTo')}
              data-testid="move"
              value=""
              onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value as (typeof MOVE_TARGETS)[number];
                (e.currentTarget as HTMLSelectElement).value = '';
                if (v) void move(detail, v);
              }}
            >
              <option value="">{t('msg.moveTo')}…</option>
              {targets.map((r) => (
                <option key={r} value={r}>
                  {t(`move.${r}`)}
                </option>
              ))}
              {lacking.map((r) => (
                <option key={r} value="" disabled data-lacking={r}>
                  {t('move.noFolderOption', { target: t(`move.${r}`) })}
                </option>
              ))}
            </select>
          )}
          <a class="button" href={buildUrl(`/api/v2/messages/${detail.id}/raw`, { account: scope })} download>
            {t('msg.raw')}
          </a>
        </div>
        <dl class="headers">
          <dt>{t('msg.from')}</dt>
          <Recipients list={detail.from} />
          <dt>{t('msg.to')}</dt>
          <Recipients list={detail.to} testid="reader-to" />
          {detail.cc.length > 0 && (
            <>
              <dt>{t('msg.cc')}</dt>
              <Recipients list={detail.cc} testid="reader-cc" />
            </>
          )}
          <dt>{t('msg.date')}</dt>
          <dd>{longDate(detail.sent_at)}</dd>
        </dl>
      </header>
      {detail.outbound && <SendReport key={detail.id} outbound={detail.outbound} />}
      <AiPanel key={detail.id} detail={detail} account={account} />
      {thread && thread.count > 1 && <Conversation thread={thread} currentId={detail.id} account={account} onOpen={onOpen} />}
      {bodyUrl ? (
        <>
          {blocked > 0 && !allowImages && (
            <div class="notice" data-testid="images-blocked">
              {t('msg.imagesBlocked', { count: blocked })}{' '}
              <button type="button" class="link" onClick={() => setAllowImages(true)}>
                {t('msg.showImages')}
              </button>
            </div>
          )}
          <iframe
            ref={frame}
            class="body-frame"
            title={detail.subject ?? ''}
            src={bodyUrl}
            sandbox="allow-same-origin allow-popups allow-popups-to-escape-sandbox"
            referrerpolicy="no-referrer"
            onLoad={onFrameLoad}
            style={{ height: `${frameHeight}px` }}
            data-testid="body-frame"
          />
        </>
      ) : (
        <PlainBody text={detail.body_text} testid="body-text" />
      )}
      {(detail.attachments.length > 0 || detail.inline_images.length > 0) && (
        <div class="attachments">
          <h2>
            {t('msg.attachments')}{' '}
            {hasBridge() && detail.attachments.length > 0 && (
              <button type="button" class="link" onClick={() => void saveAll(detail)} data-testid="save-all">
                {t('msg.saveAll')}
              </button>
            )}
          </h2>
          <ul>
            {detail.attachments.map((p) => (
              <li key={p.id}>
                <a href={partUrl(p.id)} download={p.filename ?? 'unnamed'}>
                  {p.filename ?? 'unnamed'}
                </a>{' '}
                <span class="muted">
                  {p.content_type} · {byteSize(p.size)}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
