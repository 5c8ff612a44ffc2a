// Scheduled send: the user picks a local date and time; the service gets it
// in UTC with its offset (the service and the browser may be in different
// time zones), freezes the draft as it is now and sends it then.

import { useState } from 'preact/hooks';
import { t } from '../../i18n';
import './texts';

const two = (n: number) => String(n).padStart(2, '0');

/** The value of a datetime-local input for a moment, in local time. */
export function localInputValue(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** A datetime-local value as ISO 8601 in UTC, or null when it is no time. */
export function scheduledIso(local: string): string | null {
  const d = new Date(local);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

interface Props {
  busy: boolean;
  onSchedule: (iso: string) => void;
  onClose: () => void;
}

export function SchedulePanel({ busy, onSchedule, onClose }: Props) {
  const [value, setValue] = useState(() => {
    const d = new Date(Date.now() + 60 * 60 * 1000);
    d.setMinutes(0, 0, 0);
    return localInputValue(d);
  });
  const [error, setError] = useState('');
  const now = new Date();
  const max = new Date(now.getTime() + 365 * 24 * 3600 * 1000);
  return (
    <form
      class="compose-panel"
      data-testid="schedule-panel"
      onSubmit={(e) => {
        e.preventDefault();
        const iso = scheduledIso(value);
        if (!iso) {
          setError(t('schedule.noTime'));
          return;
        }
        setError('');
        onSchedule(iso);
      }}
    >
      <div class="compose-panel-head">
        <strong>{t('schedule.title')}</strong>
        <button type="button" class="link" onClick={onClose} aria-label={t('compose.close')}>
          ✕
        </button>
      </div>
      <div class="compose-panel-row">
        <label class="inline">
          <span>{t('schedule.when')}</span>
          <input
            type="datetime-local"
            value={value}
            min={localInputValue(now)}
            max={localInputValue(max)}
            onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
            data-testid="schedule-time"
          />
        </label>
        <button type="submit" class="primary" disabled={busy} data-testid="schedule-confirm">
          {t('schedule.submit')}
        </button>
      </div>
      <div class="muted">{t('schedule.note')}</div>
      {error && (
        <div class="composer-error" role="alert">
          {error}
        </div>
      )}
    </form>
  );
}
