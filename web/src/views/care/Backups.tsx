// Backups: make one, check one against its manifest, bring one back, remove
// one or several. Restoring and deleting ask first and send the service the
// exact confirmation phrase it checks.

import { useEffect, useState } from 'preact/hooks';
import { del, get, post } from '../../api';
import { longDate } from '../../format';
import { errorText, t } from '../../i18n';
import { dismissPending, onPendingFound, pending, runLong } from '../../jobs';
import { useSignal } from '../../signal';
import { archiveChanged } from '../../sync';
import { askConfirm, notify } from '../Dialog';
import { dropUndo } from '../mailActions';
import { bytes, Card, careChanged, count, Elapsed, ErrorBox, useLoad, useRunOf } from './common';
import { Reveal } from './Status';
import type { Backup } from './types';

export function BackupsCard() {
  const { data, error, reload } = useLoad(() => get<{ items: Backup[] }>('/api/v2/backups'));
  const all = useSignal(pending);
  const running = all.backup;
  // A restore, this page's or one started before a reload: no second one may start meanwhile.
  const restoring = all.restore;
  const { busy, failure, run } = useRunOf<string>();
  // The request being waited for, shown with its time: a restore may take long.
  const [waiting, setWaiting] = useState<{ label: string; since: number } | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [verified, setVerified] = useState<Record<string, string>>({});
  useEffect(() => onPendingFound((k) => k === 'backup' && reload()), [reload]);
  const items = data?.items ?? [];

  const act = (id: string, work: () => Promise<void>) => run(id, work).finally(() => setWaiting(null));
  const wait = (label: string) => setWaiting({ label, since: Date.now() });

  const create = () =>
    act('create', async () => {
      const b = await runLong('backup', () => post<Backup>('/api/v2/backups'));
      notify(t('care.backupCreated', { id: b.id }));
      careChanged();
    });

  const verify = (b: Backup) =>
    act(b.id, async () => {
      wait(t('care.verifying', { id: b.id }));
      try {
        const v = await get<Backup & { ok: boolean }>(`/api/v2/backups/${encodeURIComponent(b.id)}/verify`);
        setVerified({ ...verified, [b.id]: t('care.verifyOk', { when: longDate(v.verified_at) }) });
        reload();
      } catch (err) {
        setVerified({ ...verified, [b.id]: errorText(err) });
        throw err;
      }
    });

  const restore = (b: Backup) =>
    act(b.id, async () => {
      const ok = await askConfirm({
        title: t('care.restoreTitle', { id: b.id }),
        body: t('care.restoreBody', { when: longDate(b.created_at), count: count(b.message_count) }),
        danger: true,
        okLabel: t('care.restore'),
      });
      if (!ok || pending.get().restore) return;
      wait(t('care.restoring', { id: b.id }));
      const r = await runLong('restore', () =>
        post<{ restored: boolean; rollback_database: string | null }>(
          `/api/v2/backups/${encodeURIComponent(b.id)}/restore`,
          undefined,
          `restore_v2_backup:${b.id}`,
        ),
      );
      // What the last change's undo would put back is gone with the old archive.
      dropUndo();
      notify(r.rollback_database ? t('care.restoredRollback', { path: r.rollback_database }) : t('care.restored'));
      // Everything the page holds came from the archive that was replaced.
      archiveChanged();
    });

  const remove = (b: Backup) =>
    act(b.id, async () => {
      const ok = await askConfirm({
        title: t('care.deleteBackupTitle', { id: b.id }),
        body: t('care.deleteBackupBody'),
        danger: true,
        okLabel: t('care.delete'),
      });
      if (!ok) return;
      await del(`/api/v2/backups/${encodeURIComponent(b.id)}`, undefined, `delete_v2_backup:${b.id}`);
      notify(t('care.backupDeleted', { id: b.id }));
      careChanged();
    });

  const removeChecked = () =>
    act('batch', async () => {
      // The phrase names the unique ids in ascending order, as the service builds it.
      const ids = [...checked].sort();
      const ok = await askConfirm({
        title: t('care.deleteBackupsTitle', { count: ids.length }),
        body: `${t('care.deleteBackupBody')}\n${ids.join('\n')}`,
        danger: true,
        okLabel: t('care.delete'),
      });
      if (!ok) return;
      const r = await post<{ deleted: string[]; failed: { backup_id: string; error: string }[] }>(
        '/api/v2/backups/delete-batch',
        { backup_ids: ids },
        `delete_v2_backups:${ids.join(',')}`,
      );
      setChecked(new Set());
      notify(t('care.backupsDeleted', { count: r.deleted.length }));
      if (r.failed.length > 0) notify(r.failed.map((f) => `${f.backup_id}: ${f.error}`).join('\n'), 'error');
      careChanged();
    });

  const toggle = (id: string, on: boolean) => {
    const next = new Set(checked);
    if (on) next.add(id);
    else next.delete(id);
    setChecked(next);
  };

  return (
    <Card
      title={t('care.backups')}
      testid="care-backups"
      wide
      actions={
        <>
          {checked.size > 0 && (
            <button type="button" class="danger" disabled={busy !== null} onClick={removeChecked} data-testid="backup-delete-checked">
              {t('care.deleteChecked', { count: checked.size })}
            </button>
          )}
          <button type="button" class="primary" disabled={busy !== null || (!!running && !running.orphan)} onClick={create} data-testid="backup-create">
            {t('care.backupCreate')}
          </button>
        </>
      }
    >
      {waiting && (
        <div class="care-progress" data-testid="backup-waiting">
          <progress />
          <span>{waiting.label}</span>
          <Elapsed since={waiting.since} />
        </div>
      )}
      {restoring && restoring.orphan && (
        <div class="care-progress" role="status" data-testid="backup-restoring">
          <span>{t('care.restoreOrphan', { when: longDate(new Date(restoring.startedAt).toISOString()) })}</span>
          <button
            type="button"
            class="link"
            onClick={() => {
              dismissPending('restore');
              // What the page read meanwhile, or was refused, came from the
              // archive while it was being replaced.
              archiveChanged();
            }}
            data-testid="restore-dismiss"
          >
            {t('care.dismiss')}
          </button>
        </div>
      )}
      {running && (
        <div class="care-progress" data-testid="backup-running">
          {!running.found && <progress />}
          <span>{running.orphan ? (running.found ? t('care.backupFound', { id: running.found }) : t('care.backupOrphan')) : t('care.backupRunning')}</span>
          {running.orphan ? (
            <button type="button" class="link" onClick={() => dismissPending('backup')} data-testid="backup-dismiss">
              {t('care.dismiss')}
            </button>
          ) : (
            <Elapsed since={running.startedAt} />
          )}
        </div>
      )}
      <ErrorBox error={error ?? failure} testid="backup-error" />
      {data && items.length === 0 && <p class="empty">{t('care.noBackups')}</p>}
      <p class="muted">
        <Reveal target="backups" />
      </p>
      {items.length > 0 && (
        <table class="care-table care-backups">
          <thead>
            <tr>
              <th>
                <span class="visually-hidden">{t('care.selectColumn')}</span>
              </th>
              <th>{t('care.backupWhen')}</th>
              <th>{t('care.messages')}</th>
              <th>{t('care.size')}</th>
              <th>{t('care.verified')}</th>
              <th>
                <span class="visually-hidden">{t('care.actionsColumn')}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {items.map((b) => (
              <tr key={b.id} data-testid="backup-item" data-id={b.id}>
                <td>
                  <input
                    type="checkbox"
                    aria-label={t('care.select', { name: b.id })}
                    checked={checked.has(b.id)}
                    onChange={(e) => toggle(b.id, (e.currentTarget as HTMLInputElement).checked)}
                    data-testid="backup-check"
                  />
                </td>
                <td title={b.id}>{longDate(b.created_at)}</td>
                <td>{count(b.message_count)}</td>
                <td>{bytes(b.database_size + b.blob_bytes)}</td>
                <td data-testid="backup-verified">{verified[b.id] ?? (b.verified_at ? longDate(b.verified_at) : t('care.notVerified'))}</td>
                <td class="care-row-actions">
                  <button type="button" disabled={busy !== null} onClick={() => verify(b)} data-testid="backup-verify">
                    {t('care.verify')}
                  </button>
                  <button type="button" disabled={busy !== null || !!restoring} onClick={() => restore(b)} data-testid="backup-restore">
                    {t('care.restore')}
                  </button>
                  <button type="button" class="danger" disabled={busy !== null} onClick={() => remove(b)} data-testid="backup-delete">
                    {t('care.delete')}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}
