// Cold archive: move old mail out of the archive into password-encrypted
// packs and back. Estimate a selection, export it (local mail stays until
// its copies are deleted), delete the local copies of what a pack holds
// (asks first, and proves the pack's password), import a pack from the
// folder or from a file.

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../../api';
import { longDate } from '../../format';
import { hasText, t } from '../../i18n';
import { onPendingFound, pending, runLong, uploadForm } from '../../jobs';
import { useSignal } from '../../signal';
import { archiveChanged } from '../../sync';
import { askConfirm } from '../Dialog';
import { groupName } from '../Groups';
import { bytes, Card, careChanged, count, Elapsed, ErrorBox, useLoad, useRun } from './common';
import { Reveal } from './Status';
import type { DeleteAnswer, Estimate, ExportAnswer, ImportAnswer, Pack } from './types';

interface Selection {
  before: string;
  after: string;
  group: string;
  contact: string;
  contact_side: 'any' | 'from' | 'to';
}

const EMPTY: Selection = { before: '', after: '', group: '', contact: '', contact_side: 'any' };
const PASSWORD_MIN = 8;
const PASSWORD_MAX = 256;

function selectionQuery(s: Selection): Record<string, string> {
  const q: Record<string, string> = {};
  if (s.before) q.before = s.before;
  if (s.after) q.after = s.after;
  if (s.group) q.group = s.group;
  if (s.contact.trim()) {
    q.contact = s.contact.trim();
    if (s.contact_side !== 'any') q.contact_side = s.contact_side;
  }
  return q;
}

// The selection a pack was made from, as its index record keeps it: the
// group by its display name (the id is the service's own), a contact's side in words.
function describe(sel: Record<string, string> | null): string {
  if (!sel) return t('care.packUnindexed');
  const parts: string[] = [];
  for (const [k, v] of Object.entries(sel)) {
    if (k === 'group') {
      const builtIn = v === 'unread' || v === 'starred';
      parts.push(`${t('care.sel.group')} ${groupName({ id: v, name: sel.group_name ?? (builtIn ? v : t('care.groupGone')), built_in: builtIn })}`);
    } else if (k === 'contact_side') {
      parts.push(`${t('care.sel.contact_side')} ${t(`care.side.${v}`)}`);
    } else if (hasText(`care.sel.${k}`)) {
      parts.push(`${t(`care.sel.${k}`)} ${v}`);
    }
  }
  return parts.join(' · ');
}

export function ColdArchiveCard() {
  const packs = useLoad(() => get<{ cold_root: string; items: Pack[] }>('/api/v2/cold-archive/packs'));
  const groups = useLoad(() => get<{ items: { id: string; name: string }[] }>('/api/v2/mail-groups'));
  const running = useSignal(pending);
  const [sel, setSel] = useState<Selection>(EMPTY);
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const { busy, failure: error, run: runAction } = useRun();
  const [outcome, setOutcome] = useState<string | null>(null);
  const reloadPacks = packs.reload;
  useEffect(() => onPendingFound((k) => k === 'export' && reloadPacks()), [reloadPacks]);

  const set = (patch: Partial<Selection>) => {
    setSel({ ...sel, ...patch });
    setEstimate(null);
  };
  const query = selectionQuery(sel);
  const hasSelection = Object.keys(query).length > 0;

  const run = (work: () => Promise<void>) =>
    runAction(async () => {
      setOutcome(null);
      await work();
    });

  const doEstimate = () => run(async () => setEstimate(await get<Estimate>('/api/v2/cold-archive/estimate', query)));

  const doExport = () =>
    run(async () => {
      const r = await runLong('export', () => post<ExportAnswer>('/api/v2/cold-archive/export', { ...query, password }));
      setOutcome(t('care.exported', { name: r.pack_name, count: count(r.artifact_count), size: bytes(r.blob_bytes) }));
      setPassword('');
      setAgain('');
      careChanged();
    });

  const passwordProblem =
    password.length < PASSWORD_MIN
      ? t('care.passwordShort', { min: PASSWORD_MIN })
      : again !== '' && again !== password
        ? t('care.passwordMismatch')
        : null;
  const canExport = hasSelection && password.length >= PASSWORD_MIN && password === again && !busy && !running.export;

  return (
    <Card title={t('care.cold')} testid="care-cold" wide>
      <p class="muted">{t('care.coldHint')}</p>
      <form
        class="care-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (hasSelection) void doEstimate();
        }}
      >
        <label>
          <span>{t('care.sel.before')}</span>
          <input type="date" value={sel.before} onInput={(e) => set({ before: (e.currentTarget as HTMLInputElement).value })} data-testid="cold-before" />
        </label>
        <label>
          <span>{t('care.sel.after')}</span>
          <input type="date" value={sel.after} onInput={(e) => set({ after: (e.currentTarget as HTMLInputElement).value })} data-testid="cold-after" />
        </label>
        <label>
          <span>{t('care.sel.group')}</span>
          <select value={sel.group} onChange={(e) => set({ group: (e.currentTarget as HTMLSelectElement).value })} data-testid="cold-group">
            <option value="">{t('care.none')}</option>
            {(groups.data?.items ?? []).map((g) => (
              <option key={g.id} value={g.id}>
                {groupName(g)}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>{t('care.sel.contact')}</span>
          <input
            type="text"
            inputMode="email"
            maxLength={320}
            value={sel.contact}
            placeholder="name@example.com"
            onInput={(e) => set({ contact: (e.currentTarget as HTMLInputElement).value })}
            data-testid="cold-contact"
          />
        </label>
        {sel.contact.trim() !== '' && (
          <label>
            <span>{t('care.sel.contact_side')}</span>
            <select value={sel.contact_side} onChange={(e) => set({ contact_side: (e.currentTarget as HTMLSelectElement).value as Selection['contact_side'] })}>
              <option value="any">{t('care.side.any')}</option>
              <option value="from">{t('care.side.from')}</option>
              <option value="to">{t('care.side.to')}</option>
            </select>
          </label>
        )}
        <div class="care-buttons">
          <button type="submit" disabled={!hasSelection || busy} data-testid="cold-estimate">
            {t('care.estimate')}
          </button>
        </div>
      </form>
      {!hasSelection && <p class="muted">{t('care.selectionNeeded')}</p>}
      {estimate && (
        <div class="care-report" data-testid="cold-estimate-result">
          {t('care.estimateResult', { count: count(estimate.artifact_count), size: bytes(estimate.blob_bytes) })}
        </div>
      )}
      {estimate && estimate.artifact_count > 0 && (
        <form
          class="care-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (canExport) void doExport();
          }}
        >
          <label>
            <span>{t('care.packPassword')}</span>
            <input type="password" autocomplete="new-password" maxLength={PASSWORD_MAX} value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} data-testid="cold-password" />
          </label>
          <label>
            <span>{t('care.packPasswordAgain')}</span>
            <input type="password" autocomplete="new-password" maxLength={PASSWORD_MAX} value={again} onInput={(e) => setAgain((e.currentTarget as HTMLInputElement).value)} data-testid="cold-password-again" />
          </label>
          <p class="muted">{t('care.passwordWarn')}</p>
          {passwordProblem && <p class="danger-text">{passwordProblem}</p>}
          <div class="care-buttons">
            <button type="submit" class="primary" disabled={!canExport} data-testid="cold-export">
              {t('care.export')}
            </button>
          </div>
        </form>
      )}
      {running.export && !running.export.orphan && (
        <div class="care-progress" data-testid="cold-exporting">
          <progress />
          <span>{t('care.exporting')}</span>
          <Elapsed since={running.export.startedAt} />
        </div>
      )}
      <ErrorBox error={error} testid="cold-error" />
      {outcome && (
        <div class="notice" role="status" data-testid="cold-outcome">
          {outcome}
        </div>
      )}
      <Packs packs={packs.data?.items ?? null} error={packs.error} onChanged={reloadPacks} />
      <ImportFile onDone={reloadPacks} />
    </Card>
  );
}

function Packs({ packs, error, onChanged }: { packs: Pack[] | null; error: unknown; onChanged: () => void }) {
  const importing = useSignal(pending).import;
  const [open, setOpen] = useState<string | null>(null);
  const [password, setPassword] = useState('');
  const { busy, failure, setFailure, run: runAction } = useRun();
  const [outcome, setOutcome] = useState<string | null>(null);
  const run = (work: () => Promise<void>) =>
    runAction(async () => {
      setOutcome(null);
      await work();
    });

  const removeLocal = (p: Pack) =>
    run(async () => {
      const ok = await askConfirm({
        title: t('care.coldDeleteTitle'),
        body: t('care.coldDeleteBody', { name: p.pack_name, count: count(p.artifact_count) }),
        danger: true,
        okLabel: t('care.coldDelete'),
      });
      if (!ok) return;
      const r = await post<DeleteAnswer>('/api/v2/cold-archive/delete', { pack_name: p.pack_name, password }, `cold_archive_delete:${p.pack_name}`);
      const done = t('care.coldDeleted', { count: count(r.deleted_artifacts), missing: count(r.missing_artifacts), size: bytes(r.freed_bytes) });
      // Files that something else still names stay where they are: said, not left as a bare "0 B".
      setOutcome(r.deleted_artifacts > 0 && r.freed_bytes === 0 ? `${done}${t('care.coldNothingFreed')}` : done);
      setPassword('');
      setOpen(null);
      archiveChanged();
      onChanged();
    });

  const importNamed = (p: Pack) =>
    run(async () => {
      const form = new FormData();
      form.set('password', password);
      form.set('pack_name', p.pack_name);
      const r = await runLong('import', (progress) => uploadForm<ImportAnswer>('/api/v2/cold-archive/import', form, progress));
      setOutcome(t('care.imported', { imported: count(r.imported), existing: count(r.existing) }));
      setPassword('');
      setOpen(null);
      archiveChanged();
      onChanged();
    });

  return (
    <div class="care-packs">
      <h3>
        {t('care.packs')} <Reveal target="cold" />
      </h3>
      <ErrorBox error={error} />
      {packs && packs.length === 0 && <p class="empty">{t('care.noPacks')}</p>}
      <ul class="plain">
        {(packs ?? []).map((p) => (
          <li key={p.pack_name} class="care-pack" data-testid="pack-item" data-name={p.pack_name}>
            <div>
              <strong class="care-path">{p.pack_name}</strong>
              <div class="muted">
                {bytes(p.size_bytes)} · {p.artifact_count !== null ? t('care.packMessages', { count: count(p.artifact_count) }) : ''} ·{' '}
                {longDate(p.created_at ?? p.modified_at)} · {describe(p.selection)}
                {p.verified === false ? ` · ${t('care.packUnverified')}` : ''}
              </div>
            </div>
            <button
              type="button"
              onClick={() => {
                setOpen(open === p.pack_name ? null : p.pack_name);
                setPassword('');
                setFailure(null);
                setOutcome(null);
              }}
              aria-expanded={open === p.pack_name}
              data-testid="pack-open"
            >
              {t('care.packActions')}
            </button>
            {open === p.pack_name && (
              <form class="care-form care-pack-form" onSubmit={(e) => e.preventDefault()}>
                <label>
                  <span>{t('care.packPassword')}</span>
                  <input type="password" autocomplete="off" maxLength={PASSWORD_MAX} value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} data-testid="pack-password" />
                </label>
                {password.length < PASSWORD_MIN && (
                  <p class="muted" data-testid="pack-password-hint">
                    {t('care.passwordShort', { min: PASSWORD_MIN })}
                  </p>
                )}
                <div class="care-buttons">
                  <button type="button" disabled={busy || password.length < PASSWORD_MIN} onClick={() => void importNamed(p)} data-testid="pack-import">
                    {t('care.importBack')}
                  </button>
                  <button type="button" class="danger" disabled={busy || password.length < PASSWORD_MIN} onClick={() => void removeLocal(p)} data-testid="pack-delete">
                    {t('care.coldDelete')}
                  </button>
                </div>
              </form>
            )}
          </li>
        ))}
      </ul>
      {importing && !importing.orphan && <ImportProgress sent={importing.sent} since={importing.startedAt} />}
      <ErrorBox error={failure} testid="pack-error" />
      {outcome && (
        <div class="notice" role="status" data-testid="pack-outcome">
          {outcome}
        </div>
      )}
    </div>
  );
}

function ImportProgress({ sent, since }: { sent: number | null; since: number }) {
  const uploading = sent !== null && sent < 1;
  return (
    <div class="care-progress" data-testid="import-progress">
      {uploading ? <progress max={1} value={sent} /> : <progress />}
      <span>{uploading ? t('care.uploading', { percent: Math.round((sent ?? 0) * 100) }) : t('care.importing')}</span>
      <Elapsed since={since} />
    </div>
  );
}

function ImportFile({ onDone }: { onDone: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [password, setPassword] = useState('');
  const { busy, failure: error, run } = useRun();
  const [outcome, setOutcome] = useState<string | null>(null);
  const running = useSignal(pending).import;
  const submit = () =>
    run(async () => {
      if (!file) return;
      setOutcome(null);
      const form = new FormData();
      form.set('password', password);
      form.set('file', file, file.name);
      const r = await runLong('import', (progress) => uploadForm<ImportAnswer>('/api/v2/cold-archive/import', form, progress));
      setOutcome(t('care.imported', { imported: count(r.imported), existing: count(r.existing) }));
      setPassword('');
      archiveChanged();
      onDone();
    });
  return (
    <form
      class="care-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      data-testid="import-file-form"
    >
      <h3>{t('care.importFile')}</h3>
      <label>
        <span>{t('care.packFile')}</span>
        <input type="file" accept=".tspack" onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)} data-testid="import-file" />
      </label>
      <label>
        <span>{t('care.packPassword')}</span>
        <input type="password" autocomplete="off" maxLength={PASSWORD_MAX} value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} data-testid="import-password" />
      </label>
      {file && password.length < PASSWORD_MIN && <p class="muted">{t('care.passwordShort', { min: PASSWORD_MIN })}</p>}
      <div class="care-buttons">
        <button type="submit" disabled={!file || busy || !!running || password.length < PASSWORD_MIN} data-testid="import-submit">
          {t('care.import')}
        </button>
      </div>
      {running && !running.orphan && <ImportProgress sent={running.sent} since={running.startedAt} />}
      <ErrorBox error={error} testid="import-error" />
      {outcome && (
        <div class="notice" role="status" data-testid="import-outcome">
          {outcome}
        </div>
      )}
    </form>
  );
}
