// Work in progress, wherever it was started from this browser: the sync, the
// re-derivation and enrichment jobs, the update download, and the long
// requests (backup, export, import). Found again after a reload from the
// service's job routes.

import { useEffect } from 'preact/hooks';
import { t } from '../../i18n';
import { dismissJob, JobKind, JobState, jobs, pending, PendingKind, dismissPending, resumeJobs } from '../../jobs';
import { useSignal } from '../../signal';
import { syncJob } from '../../sync';
import { bytes, Card, count, Elapsed } from './common';
import { download, refreshDownload } from './updateJob';

function jobLine(j: JobState): { done: number; total: number; text: string } {
  const p = j.payload;
  if (j.kind === 'reparse') {
    return {
      done: p.processed ?? 0,
      total: p.total ?? 0,
      text: t('care.reparseProgress', { processed: count(p.processed), total: count(p.total), updated: count(p.updated), failed: count(p.failed) }),
    };
  }
  return {
    done: p.completed ?? 0,
    total: p.total ?? 0,
    text: t('care.enrichProgress', { completed: count(p.completed), total: count(p.total), failed: count(p.failed) }),
  };
}

export function JobsCard() {
  const list = useSignal(jobs);
  const sync = useSignal(syncJob);
  const dl = useSignal(download);
  const waiting = useSignal(pending);
  useEffect(() => {
    resumeJobs();
    refreshDownload();
  }, []);
  const kinds = (Object.keys(list) as JobKind[]).filter((k) => list[k]);
  const pend = (Object.keys(waiting) as PendingKind[]).filter((k) => waiting[k]);
  const showDl = dl && dl.state !== 'idle';
  const empty = kinds.length === 0 && pend.length === 0 && !sync && !showDl;
  return (
    <Card title={t('care.jobs')} testid="care-jobs">
      {empty && <p class="empty">{t('care.noJobs')}</p>}
      <ul class="plain care-jobs">
        {sync && (
          <li data-testid="job-sync" data-status={sync.status}>
            <strong>{t('care.job.sync')}</strong> · {t(`care.state.${sync.status}`)}
            {sync.status === 'running' && <progress max={Math.max(sync.total_mailboxes ?? 0, 1)} value={sync.completed_mailboxes ?? 0} />}
            <div class="muted">
              {t('care.syncProgress', {
                mailbox: sync.current_mailbox ?? '—',
                done: count(sync.completed_mailboxes ?? 0),
                total: count(sync.total_mailboxes ?? 0),
                fetched: count(sync.fetched_total ?? 0),
                skipped: count(
                  (sync.skipped_blocked ?? 0) + (sync.skipped_oversized ?? 0) + (sync.skipped_expired ?? 0) + (sync.skipped_unreadable ?? 0),
                ),
              })}
            </div>
            {sync.error && <div class="danger-text">{sync.error}</div>}
          </li>
        )}
        {kinds.map((k) => {
          const j = list[k] as JobState;
          const line = jobLine(j);
          return (
            <li key={k} data-testid={`job-${k}`} data-status={j.payload.status} data-job-id={j.payload.job_id}>
              <strong>{t(`care.job.${k}`)}</strong> · {t(`care.state.${j.payload.status}`)}
              {j.resumed && <span class="muted"> · {t('care.resumed')}</span>}
              {j.payload.status === 'running' && <progress max={Math.max(line.total, 1)} value={line.done} />}
              <div class="muted">{line.text}</div>
              {j.payload.error && <div class="danger-text">{j.payload.error}</div>}
              {j.payload.status !== 'running' && (
                <button type="button" class="link" onClick={() => dismissJob(k)} data-testid={`job-${k}-dismiss`}>
                  {t('care.dismiss')}
                </button>
              )}
            </li>
          );
        })}
        {showDl && dl && (
          <li data-testid="job-update" data-status={dl.state}>
            <strong>{t('care.job.update')}</strong> · {t(`care.state.${dl.state}`)}
            {dl.state === 'running' && <progress max={dl.total ?? undefined} value={dl.total ? dl.received ?? 0 : undefined} />}
            <div class="muted">
              {bytes(dl.received ?? 0)}
              {dl.total ? ` / ${bytes(dl.total)}` : ''}
              {dl.message ? ` · ${dl.message}` : ''}
              {dl.path ? ` · ${dl.path}` : ''}
            </div>
          </li>
        )}
        {pend.map((k) => {
          const p = waiting[k]!;
          return (
            <li key={k} data-testid={`job-${k}`} data-status={p.orphan ? (p.found ? 'found' : 'unknown') : 'running'}>
              <strong>{t(`care.job.${k}`)}</strong> ·{' '}
              {p.orphan ? (p.found ? t('care.foundAgain', { name: p.found }) : t(k === 'import' ? 'care.importOrphan' : 'care.lookingAgain')) : t('care.state.running')}
              {!p.orphan && p.sent !== null && p.sent < 1 && (
                <>
                  <progress max={1} value={p.sent} />
                  <span class="muted">{t('care.uploading', { percent: Math.round(p.sent * 100) })}</span>
                </>
              )}
              {!p.orphan && (p.sent === null || p.sent >= 1) && <progress />}{' '}
              {p.orphan ? (
                <button type="button" class="link" onClick={() => dismissPending(k)}>
                  {t('care.dismiss')}
                </button>
              ) : (
                <Elapsed since={p.startedAt} />
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
