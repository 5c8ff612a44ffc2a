// The outbox: drafts frozen by a send that failed, whose outcome is unknown,
// or that wait for their scheduled time. Each can be sent again (after the
// same confirmation as the composer's) or taken back to editing.

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { longDate, subjectText } from '../format';
import { confirmAndSend, forgetSendFailure, lastSendFailure } from '../outbox';
import { archiveChanged } from '../sync';
import type { DraftValue } from '../types';
import { notify } from './Dialog';

addTexts({
  zh: {
    'outbox.sending': '正在发送…',
    'outbox.attemptedAt': '上次尝试：{{when}}',
  },
  en: {
    'outbox.sending': 'Sending…',
    'outbox.attemptedAt': 'Last attempt: {{when}}',
  },
});

const IN_FLIGHT = ['preparing', 'prepared', 'sending'];

function stateOf(d: DraftValue): 'scheduled' | 'sending' | 'unknown' | 'failed' {
  if (d.scheduled_at) return 'scheduled';
  const status = d.last_attempt?.status;
  if (status && IN_FLIGHT.includes(status)) return 'sending';
  return lastSendFailure(d)?.status === 'unknown' ? 'unknown' : 'failed';
}

interface Props {
  account: string | null;
  version: number;
  onEdit: (id: number) => void;
}

export function Outbox({ account, version, onEdit }: Props) {
  const [items, setItems] = useState<DraftValue[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState<number | null>(null);
  useEffect(() => {
    get<{ items: DraftValue[] }>('/api/v2/drafts', { account: account ?? undefined, status: 'frozen' })
      .then((d) => {
        setItems(d.items);
        setError(null);
      })
      .catch(setError);
  }, [account, version]);

  async function resend(d: DraftValue) {
    setBusy(d.id);
    try {
      await confirmAndSend(d.id, d.account ?? '', [...d.to, ...d.cc, ...d.bcc], d.last_attempt);
    } finally {
      setBusy(null);
    }
  }

  async function edit(d: DraftValue) {
    setBusy(d.id);
    try {
      await post(`/api/v2/drafts/${d.id}/unfreeze`);
      forgetSendFailure(d.id);
      archiveChanged();
      // Taking a scheduled mail back ends its schedule: said, not left to be found out.
      if (d.scheduled_at) notify(t('outbox.unscheduled'));
      onEdit(d.id);
    } catch (err) {
      notify(errorText(err), 'error');
    } finally {
      setBusy(null);
    }
  }

  return (
    <section class="page" data-testid="outbox">
      <header class="page-head">
        <h1>{t('nav.outbox')}</h1>
      </header>
      {error !== null && <div class="error-box">{errorText(error)}</div>}
      {items && items.length === 0 && <p class="empty">{t('outbox.empty')}</p>}
      <ul class="cards">
        {(items ?? []).map((d) => {
          const failure = lastSendFailure(d);
          const state = stateOf(d);
          const when = d.last_attempt?.attempted_at;
          return (
            <li key={d.id} class="card" data-testid="outbox-item" data-id={d.id} data-state={state}>
              <strong translate={false}>{subjectText(d.subject)}</strong>
              <div class="muted" translate={false}>
                {[...d.to, ...d.cc, ...d.bcc].join(', ')} · {d.account ?? ''}
              </div>
              <div class={state === 'scheduled' ? 'muted' : 'outbox-error'} data-testid="outbox-state">
                {state === 'scheduled'
                  ? t('outbox.scheduled', { when: longDate(d.scheduled_at) })
                  : state === 'sending'
                    ? t('outbox.sending')
                    : t(state === 'unknown' ? 'outbox.unknown' : 'outbox.failed', { error: failure?.error ?? t('outbox.noReason') })}
              </div>
              {when && state !== 'scheduled' && (
                <div class="muted" data-testid="outbox-when">
                  {t('outbox.attemptedAt', { when: longDate(when) })}
                </div>
              )}
              <div class="card-actions">
                <button type="button" class="primary" disabled={busy === d.id} onClick={() => void resend(d)} data-testid="outbox-resend">
                  {/* A mail never tried goes now, not "again". */}
                  {t(d.last_attempt || failure ? 'outbox.resend' : 'outbox.sendNow')}
                </button>
                <button type="button" disabled={busy === d.id} onClick={() => void edit(d)} data-testid="outbox-edit">
                  {t(state === 'scheduled' ? 'outbox.unscheduleEdit' : 'outbox.edit')}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
