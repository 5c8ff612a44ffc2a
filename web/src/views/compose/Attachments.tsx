// The composer's attachments: files added by button or dropped on the
// composer, uploaded one by one with their progress to the draft; a file the
// service refuses for its size can go to the user's cloud storage instead,
// where the mail carries its download link. Attachments a forward carries
// from the archive are listed with the others.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, del, upload } from '../../api';
import { errorText, t } from '../../i18n';
import { byteSize, longDate } from '../../format';
import type { CloudAttachment, CloudConfig, DraftAttachment } from '../../types';
import './texts';

interface Upload {
  key: number;
  file: File;
  cloud: boolean;
  sent: number;
  total: number;
  error: string;
  tooLarge: boolean;
}

export interface AttachmentState {
  attachments: DraftAttachment[];
  setAttachments: (f: (list: DraftAttachment[]) => DraftAttachment[]) => void;
  cloudLinks: CloudAttachment[];
  setCloudLinks: (f: (list: CloudAttachment[]) => CloudAttachment[]) => void;
}

interface Options extends AttachmentState {
  /** The draft's id, creating (saving) the draft first when it has none yet. */
  ensureDraft: () => Promise<number>;
  account: string;
  cloud: CloudConfig | null;
  /** A cloud upload is done: the composer puts its link into the body. */
  onCloudLink: (row: CloudAttachment) => void;
  onCloudRemoved: (row: CloudAttachment) => void;
}

let nextKey = 1;

/** The zone of a local time as an offset from UTC: "UTC", "UTC+08:00", "UTC-03:30". */
function zoneOf(iso: string): string {
  const offset = -new Date(iso).getTimezoneOffset();
  if (!offset || Number.isNaN(offset)) return 'UTC';
  const abs = Math.abs(offset);
  const two = (n: number) => String(n).padStart(2, '0');
  return `UTC${offset > 0 ? '+' : '-'}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

/** Until when a cloud link works, with the zone: the recipient's may differ. Starts with a blank, to follow the link. */
export function cloudExpiry(iso: string): string {
  return t('compose.cloudExpires', { when: longDate(iso), zone: zoneOf(iso) });
}

/** The line a cloud link puts into the body. */
export function cloudLinkText(row: CloudAttachment): string {
  const expiry = row.expires_at ? cloudExpiry(row.expires_at) : '';
  return t('compose.cloudLine', { name: row.filename, size: byteSize(row.size), link: row.link_url, expiry });
}

/** A refusal for the size with the limit and the file's own size, in bytes where the rounded sizes read the same. */
function tooLargeText(err: ApiError, file: File): string {
  // The body-size gate answers its own limit, the attachment limit and a megabyte of room.
  const limit = Number(err.params.limit) - (err.code === 'request.tooLarge' ? 1024 * 1024 : 0);
  const size = err.code === 'attachment.tooLarge' && typeof err.params.size === 'number' ? err.params.size : file.size;
  if (!Number.isFinite(limit) || limit <= 0) return errorText(err);
  const [l, s] = byteSize(limit) === byteSize(size) ? [`${limit} B`, `${size} B`] : [byteSize(limit), byteSize(size)];
  return t('attachment.tooLarge', { limit: l, size: s });
}

export function useAttachments(opts: Options) {
  const [uploads, setUploads] = useState<Upload[]>([]);
  const optsRef = useRef(opts);
  optsRef.current = opts;
  // Uploads still running when the composer closes are stopped.
  const stop = useRef(new AbortController());
  useEffect(() => () => stop.current.abort(), []);

  const change = (key: number, f: (u: Upload) => Upload | null) =>
    setUploads((list) => list.flatMap((u) => (u.key === key ? (f(u) ?? []) : [u])));

  async function run(item: Upload) {
    const o = optsRef.current;
    if (stop.current.signal.aborted) return;
    try {
      const id = await o.ensureDraft();
      const onProgress = (sent: number, total: number) => change(item.key, (u) => ({ ...u, sent, total }));
      if (item.cloud) {
        const fields: Record<string, string> = { draft_id: String(id) };
        if (o.account) fields.account = o.account;
        const row = await upload<CloudAttachment>('/api/v2/cloud-attachments', item.file, item.file.name, { fields, onProgress, signal: stop.current.signal });
        optsRef.current.setCloudLinks((l) => [...l, row]);
        optsRef.current.onCloudLink(row);
      } else {
        const part = await upload<DraftAttachment>(`/api/v2/drafts/${id}/attachments`, item.file, item.file.name, { onProgress, signal: stop.current.signal });
        optsRef.current.setAttachments((l) => [...l, { ...part, size: item.file.size }]);
      }
      change(item.key, () => null);
    } catch (err) {
      if (stop.current.signal.aborted) return;
      // Refused by the route, or before it by the service's body-size gate
      // (a file well over the limit): the same limit for the user.
      const tooLarge = !item.cloud && err instanceof ApiError && (err.code === 'attachment.tooLarge' || err.code === 'request.tooLarge');
      change(item.key, (u) => ({ ...u, error: tooLarge ? tooLargeText(err as ApiError, item.file) : errorText(err), tooLarge }));
    }
  }

  function start(files: File[], cloud: boolean) {
    // The storage's limit is known: a file over it is refused before gigabytes go up.
    const limit = cloud ? optsRef.current.cloud?.max_size_bytes : undefined;
    const items = files.map((file) => ({
      key: nextKey++,
      file,
      cloud,
      sent: 0,
      total: file.size,
      error: limit !== undefined && file.size > limit ? t('cloudAttachment.tooLarge', { limit }) : '',
      tooLarge: false,
    }));
    setUploads((list) => [...list, ...items]);
    // One after another: the draft is created once, by the first.
    void items.filter((i) => !i.error).reduce((p, item) => p.then(() => run(item)), Promise.resolve());
  }

  function retryInCloud(u: Upload) {
    change(u.key, () => null);
    start([u.file], true);
  }

  async function remove(a: DraftAttachment) {
    const o = optsRef.current;
    try {
      const id = await o.ensureDraft();
      await del(`/api/v2/drafts/${id}/attachments/${a.id}`);
      o.setAttachments((l) => l.filter((x) => x.id !== a.id));
    } catch (err) {
      setUploads((list) => [...list, { key: nextKey++, file: new File([], a.filename), cloud: false, sent: 0, total: 0, error: errorText(err), tooLarge: false }]);
    }
  }

  async function removeCloud(row: CloudAttachment) {
    const o = optsRef.current;
    try {
      await del(`/api/v2/cloud-attachments/${row.id}`);
      o.setCloudLinks((l) => l.filter((x) => x.id !== row.id));
      o.onCloudRemoved(row);
    } catch (err) {
      setUploads((list) => [...list, { key: nextKey++, file: new File([], row.filename), cloud: true, sent: 0, total: 0, error: errorText(err), tooLarge: false }]);
    }
  }

  return { uploads, start, retryInCloud, remove, removeCloud, dismiss: (u: Upload) => change(u.key, () => null) };
}

export type Attachments = ReturnType<typeof useAttachments>;

interface ListProps {
  state: AttachmentState;
  up: Attachments;
  cloud: CloudConfig | null;
  /** The forward's carried parts while they are being copied, or when that failed. */
  carryNote: ComponentChildren;
  /** What the account's provider is known to accept in one message, when known. */
  sendLimit: number | null;
}

export function AttachmentBar({ state, up, cloud, carryNote, sendLimit }: ListProps) {
  const fileRef = useRef<HTMLInputElement>(null);
  const cloudRef = useRef<HTMLInputElement>(null);
  const pick = (cloudUpload: boolean) => (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const files = Array.from(input.files ?? []);
    input.value = '';
    if (files.length) up.start(files, cloudUpload);
  };
  const total = state.attachments.reduce((n, a) => n + (a.size ?? 0), 0);
  return (
    <div class="compose-attach" data-testid="compose-attachments">
      <div class="compose-attach-actions">
        <button type="button" onClick={() => fileRef.current?.click()} data-testid="compose-attach">
          {t('compose.attach')}
        </button>
        <input ref={fileRef} type="file" multiple hidden onChange={pick(false)} data-testid="compose-attach-input" />
        {cloud?.enabled && (
          <>
            <button type="button" onClick={() => cloudRef.current?.click()} data-testid="compose-attach-cloud" title={t('compose.cloudHint', { size: byteSize(cloud.max_size_bytes) })}>
              {t('compose.attachCloud')}
            </button>
            <input ref={cloudRef} type="file" hidden onChange={pick(true)} data-testid="compose-cloud-input" />
          </>
        )}
        <span class="muted">{state.attachments.length > 0 ? t('compose.attachTotal', { count: state.attachments.length, size: byteSize(total) }) : t('compose.dropHint')}</span>
      </div>
      {carryNote}
      {(state.attachments.length > 0 || state.cloudLinks.length > 0 || up.uploads.length > 0) && (
        <ul class="compose-attach-list" aria-live="polite">
          {state.attachments.map((a) => (
            <li key={`a${a.id}`} data-testid="compose-attachment">
              <span class="name">{a.filename}</span>
              <span class="muted">{byteSize(a.size)}</span>
              <button type="button" class="link" onClick={() => void up.remove(a)} aria-label={t('compose.removeAttachment', { name: a.filename })}>
                ✕
              </button>
            </li>
          ))}
          {state.cloudLinks.map((c) => (
            <li key={`c${c.id}`} data-testid="compose-cloud-link">
              <span class="badge">{t('compose.cloudBadge')}</span>
              <a class="name" href={c.link_url} target="_blank" rel="noopener noreferrer">
                {c.filename}
              </a>
              <span class="muted">
                {byteSize(c.size)}
                {c.expires_at ? ` ·${cloudExpiry(c.expires_at)}` : ''}
              </span>
              <button type="button" class="link" onClick={() => void up.removeCloud(c)} aria-label={t('compose.removeAttachment', { name: c.filename })}>
                ✕
              </button>
            </li>
          ))}
          {up.uploads.map((u) => (
            <li key={`u${u.key}`} class={u.error ? 'failed' : 'uploading'} data-testid={u.error ? 'compose-upload-error' : 'compose-upload'} role={u.error ? 'alert' : undefined}>
              <span class="name">
                {u.cloud ? `${t('compose.cloudBadge')} ` : ''}
                {u.file.name}
              </span>
              {u.error ? (
                <>
                  <span class="error-text">{u.error}</span>
                  {u.tooLarge && cloud?.enabled && (
                    <button type="button" onClick={() => up.retryInCloud(u)} data-testid="compose-retry-cloud">
                      {t('compose.toCloud')}
                    </button>
                  )}
                  <button type="button" class="link" onClick={() => up.dismiss(u)} aria-label={t('compose.dismiss')}>
                    ✕
                  </button>
                </>
              ) : (
                <>
                  <progress max={u.total || 1} value={u.sent} aria-label={t('compose.uploading', { name: u.file.name })} />
                  <span class="muted">{u.total ? `${Math.floor((u.sent / u.total) * 100)}%` : ''}</span>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {up.uploads.some((u) => u.tooLarge) && !cloud?.enabled && <div class="muted">{t('compose.noCloud')}</div>}
      {sendLimit !== null && total > sendLimit && (
        <div class="composer-warning" role="status" data-testid="compose-size-warning">
          {t('compose.overSendLimit', { size: byteSize(total), limit: byteSize(sendLimit) })}
          {cloud?.enabled ? t('compose.overSendLimitCloud') : ''}
        </div>
      )}
    </div>
  );
}
