// The archive at a glance: counts, where it lives and how much room it takes,
// mail per month, and the share card (aggregate numbers only, drawn by the
// service).

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../../api';
import { longDate } from '../../format';
import { errorText, fromService, t } from '../../i18n';
import { onPendingFound } from '../../jobs';
import { bytes, Card, count, ErrorBox, useLoad } from './common';
import type { MonthlyAnswer, ShareCard, StatusAnswer } from './types';

// The service's name for the bucket of mail no category claims.
const UNCLASSIFIED = '未分类';

export function StatusCard() {
  const { data: s, error, reload } = useLoad(() => get<StatusAnswer>('/api/v2/status'));
  // A backup or export from before a reload shows in the counts once found.
  useEffect(() => onPendingFound(reload), [reload]);
  return (
    <Card title={t('care.status')} testid="care-status">
      <ErrorBox error={error} testid="status-error" />
      {s && (
        <>
          <dl class="care-figures">
            <Figure label={t('care.messages')} value={count(s.messages)} testid="status-messages" />
            <Figure label={t('care.threads')} value={count(s.threads)} />
            <Figure label={t('care.unread')} value={count(s.counts.unread)} />
            <Figure label={t('care.sent')} value={count(s.counts.sent)} />
            <Figure label={t('care.blobBytes')} value={bytes(s.storage.blob_bytes)} testid="status-blob-bytes" />
            <Figure label={t('care.databaseBytes')} value={bytes(s.storage.database_bytes)} />
            <Figure label={t('care.backupCount')} value={count(s.storage.backup_count)} testid="status-backups" />
            <Figure label={t('care.packCount')} value={count(s.storage.cold_pack_count)} testid="status-packs" />
          </dl>
          <ul class="plain care-facts">
            <li data-testid="status-unread-note">{t('care.unreadNote')}</li>
            <li>{t('care.lastBackup', { when: s.storage.last_backup_at ? longDate(s.storage.last_backup_at) : t('care.never') })}</li>
            <li>{t('care.lastSync', { when: s.last_sync_at ? longDate(s.last_sync_at) : t('care.never') })}</li>
            <li>{t(s.llm_available ? 'care.llmUp' : 'care.llmDown')}</li>
            {s.search_index && !s.search_index.ready && (
              <li class="bad" data-testid="status-search-index">
                {fromService(s.search_index.problem ?? '')}
              </li>
            )}
            <li class="care-path">
              {t('care.dataRoot', { path: s.data_root })} <Reveal target="root" />
            </li>
          </ul>
          {s.accounts.length > 0 && (
            <table class="care-table" data-testid="status-accounts">
              <thead>
                <tr>
                  <th>{t('care.account')}</th>
                  <th>{t('care.unread')}</th>
                  <th>{t('care.lastSyncShort')}</th>
                </tr>
              </thead>
              <tbody>
                {s.accounts.map((a) => (
                  <tr key={a.email}>
                    <td>{a.label ? `${a.label} <${a.email}>` : a.email}</td>
                    <td>{count(a.unread)}</td>
                    <td>{a.last_sync_at ? longDate(a.last_sync_at) : t('care.never')}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {s.activity.length > 0 && (
            <p class="muted" data-testid="status-activity">
              {t('care.activity', { count: count(s.activity.reduce((n, d) => n + d.count, 0)), days: s.activity.length })}
            </p>
          )}
          {s.classification.length > 0 && (
            <div class="care-tags" role="group" aria-label={t('care.classification')}>
              {s.classification.map((c) => (
                <span key={c.category} class="care-tag">
                  {c.category === UNCLASSIFIED ? t('care.unclassified') : c.category} · {count(c.count)}
                </span>
              ))}
            </div>
          )}
        </>
      )}
    </Card>
  );
}

/** Shows one of the service's own storage locations in the file manager of the machine it runs on. */
export function Reveal({ target }: { target: 'root' | 'backups' | 'cold' }) {
  const [error, setError] = useState<unknown>(null);
  return (
    <>
      <button
        type="button"
        class="link"
        onClick={() => {
          setError(null);
          post('/api/v2/storage/reveal', { target }).catch(setError);
        }}
        data-testid={`reveal-${target}`}
      >
        {t('care.reveal')}
      </button>
      {error !== null && (
        <span class="danger-text" role="alert">
          {' '}
          {errorText(error)}
        </span>
      )}
    </>
  );
}

function Figure({ label, value, testid }: { label: string; value: string; testid?: string }) {
  return (
    <div class="care-figure">
      <dt>{label}</dt>
      <dd data-testid={testid}>{value}</dd>
    </div>
  );
}

export function MonthlyCard() {
  const { data, error } = useLoad(() => get<MonthlyAnswer>('/api/v2/storage/monthly'));
  const months = data?.months ?? [];
  const peak = Math.max(1, ...months.map((m) => m.bytes));
  return (
    <Card title={t('care.monthly')} testid="care-monthly">
      <ErrorBox error={error} />
      {data && months.length === 0 && data.undated.count === 0 && <p class="empty">{t('care.monthlyEmpty')}</p>}
      {months.length > 0 && (
        <div class="care-bars" role="list" data-testid="monthly-bars">
          {months.map((m) => {
            const text = t('care.monthBar', { month: m.month, count: count(m.count), size: bytes(m.bytes) });
            return (
              <div key={m.month} class="care-bar" role="listitem" title={text} aria-label={text} data-testid="monthly-bar">
                <div class="care-bar-fill" style={{ height: `${Math.max(2, Math.round((m.bytes / peak) * 100))}%` }} />
                <span class="care-bar-label">{m.month.slice(2)}</span>
              </div>
            );
          })}
        </div>
      )}
      {data && data.undated.count > 0 && (
        <p class="muted">{t('care.undated', { count: count(data.undated.count), size: bytes(data.undated.bytes) })}</p>
      )}
    </Card>
  );
}

export function ShareCardCard() {
  const { data, error } = useLoad(() => get<ShareCard>('/api/v2/stats/share-card'));
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!data) return;
    const u = URL.createObjectURL(new Blob([data.svg], { type: 'image/svg+xml' }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [data]);
  return (
    <Card
      title={t('care.shareCard')}
      testid="care-share"
      actions={
        url && (
          <a class="button" href={url} download="brevant-share-card.svg" data-testid="share-download">
            {t('care.shareDownload')}
          </a>
        )
      }
    >
      <ErrorBox error={error} />
      <p class="muted">{t('care.shareHint')}</p>
      {url && <img class="care-share-img" src={url} alt={t('care.shareAlt', { count: count(Number(data?.stats.messages ?? 0)) })} data-testid="share-card" />}
    </Card>
  );
}
