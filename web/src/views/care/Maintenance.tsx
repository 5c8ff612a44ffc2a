// Care of the archive itself: check every stored message against its digest,
// rebuild the search index, re-derive what is parsed from the stored mail,
// and run the batch AI enrichment. The two jobs run in the background and
// show in the job list; the check and the rebuild answer when done.

import { useState } from 'preact/hooks';
import { get, post } from '../../api';
import { fromService, t } from '../../i18n';
import { jobErrors, jobs, startJob } from '../../jobs';
import { useSignal } from '../../signal';
import { archiveChanged } from '../../sync';
import { notify } from '../Dialog';
import { Card, count, Elapsed, ErrorBox, useRunOf } from './common';
import type { IntegrityReport } from './types';

export function MaintenanceCard() {
  const [report, setReport] = useState<IntegrityReport | null>(null);
  const { busy, failure: error, run: runOf } = useRunOf<{ what: string; since: number }>();
  const running = useSignal(jobs);
  const errors = useSignal(jobErrors);

  const run = (what: string, work: () => Promise<void>) => runOf({ what, since: Date.now() }, work);

  const check = (force: boolean) =>
    run('integrity', async () => {
      setReport(await get<IntegrityReport>('/api/v2/integrity', { force: force || undefined }));
    });
  const rebuild = () =>
    run('rebuild', async () => {
      await post('/api/v2/search-index/rebuild');
      notify(t('care.rebuilt'));
      archiveChanged();
    });

  return (
    <Card title={t('care.maintenance')} testid="care-maintenance">
      <div class="care-buttons">
        <button type="button" disabled={busy !== null} onClick={() => check(false)} data-testid="integrity-check">
          {t('care.integrity')}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => check(true)} data-testid="integrity-force">
          {t('care.integrityForce')}
        </button>
        <button type="button" disabled={busy !== null} onClick={rebuild} data-testid="index-rebuild">
          {t('care.rebuild')}
        </button>
        <button
          type="button"
          disabled={running.reparse?.payload.status === 'running'}
          onClick={() => void startJob('reparse')}
          data-testid="reparse-start"
        >
          {t('care.reparse')}
        </button>
        <button
          type="button"
          disabled={running.enrich?.payload.status === 'running'}
          onClick={() => void startJob('enrich')}
          data-testid="enrich-start"
        >
          {t('care.enrich')}
        </button>
      </div>
      <p class="muted">{t('care.maintenanceHint')}</p>
      {busy && (
        <div class="care-progress" data-testid="maintenance-running">
          <progress />
          <span>{t(`care.running.${busy.what}`)}</span>
          <Elapsed since={busy.since} />
        </div>
      )}
      <ErrorBox error={error} testid="maintenance-error" />
      <ErrorBox error={errors.reparse} testid="reparse-error" />
      <ErrorBox error={errors.enrich} testid="enrich-error" />
      {report && <Integrity report={report} />}
    </Card>
  );
}

function Integrity({ report }: { report: IntegrityReport }) {
  const lists: [string, string[]][] = [
    ['care.missing', report.missing],
    ['care.corrupt', report.corrupt],
    ['care.unreferenced', report.unreferenced],
  ];
  return (
    <div class={`care-report${report.ok ? '' : ' bad'}`} data-testid="integrity-report" data-ok={String(report.ok)}>
      <strong>
        {t(report.ok ? 'care.integrityOk' : 'care.integrityBad', { checked: count(report.checked) })}
        {report.database && ` · ${t(report.database.ok ? 'care.databaseOk' : 'care.databaseBad', { check: t(`care.check.${report.database.check}`) })}`}
      </strong>
      {report.database && !report.database.ok && (
        <div data-testid="integrity-database">
          <p>{fromService(report.database.advice ?? '')}</p>
          <details>
            <summary>{t('care.databaseProblems', { count: report.database.problems.length })}</summary>
            <ul class="plain care-path">
              {report.database.problems.map((problem, i) => (
                <li key={i}>{problem}</li>
              ))}
            </ul>
          </details>
        </div>
      )}
      {report.removed_unreferenced > 0 && (
        <p data-testid="integrity-removed">{t('care.removedUnreferenced', { count: count(report.removed_unreferenced) })}</p>
      )}
      {lists.map(([key, items]) =>
        items.length === 0 ? null : (
          <details key={key}>
            <summary>{t(key, { count: items.length })}</summary>
            <ul class="plain care-path">
              {items.slice(0, 200).map((k) => (
                <li key={k}>{k}</li>
              ))}
            </ul>
          </details>
        ),
      )}
    </div>
  );
}
