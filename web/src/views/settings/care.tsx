// Settings sections of the archive's care: the outgoing footer, the daily
// automatic backup, the sender blacklist, updates and feedback. Each section
// is registered when this module loads.

import type { ComponentType } from 'preact';
import '../../styles/care.css';
import '../care/texts';
import { useEffect, useState } from 'preact/hooks';
import { del, get, post, put } from '../../api';
import { longDate } from '../../format';
import { errorText, getLang, t } from '../../i18n';
import { useSignal } from '../../signal';
import { addSettingsSection } from '../Settings';
import { serviceFeatures } from '../../auth';
import { askConfirm, notify } from '../Dialog';
import { bytes, ErrorBox, useLoad, useRun } from '../care/common';
import type { BlacklistEntry, UpdateCheck } from '../care/types';
import { cancelDownload, download, refreshDownload, startDownload } from '../care/updateJob';

function Toggle<T>({ path, field, label, hint, testid, preview }: { path: string; field: keyof T & string; label: string; hint: string; testid: string; preview?: (v: T) => string | null }) {
  const { data, error } = useLoad(() => get<T>(path));
  const [value, setValue] = useState<T | null>(null);
  const { busy, failure, run } = useRun();
  // What the user asked for shows at once; a refusal puts the saved value back.
  const [wanted, setWanted] = useState<boolean | null>(null);
  const shown = value ?? data;
  const on = wanted ?? (shown ? Boolean(shown[field]) : false);
  const change = (next: boolean) =>
    run(async () => {
      setWanted(next);
      try {
        setValue(await put<T>(path, { [field]: next }));
      } finally {
        setWanted(null);
      }
    });
  const extra = shown && preview ? preview(shown) : null;
  return (
    <div class="care-setting care-section">
      <label class="inline">
        <input type="checkbox" checked={on} disabled={!shown || busy} onChange={(e) => void change((e.currentTarget as HTMLInputElement).checked)} data-testid={testid} />
        <span>{label}</span>
      </label>
      <p class="muted">{hint}</p>
      {extra && <pre class="care-preview">{extra}</pre>}
      <ErrorBox error={error ?? failure} />
    </div>
  );
}

interface Outbound {
  brand_footer_enabled: boolean;
  brand_footer_preview: string | null;
}

function OutboundSection() {
  return (
    <Toggle<Outbound>
      path="/api/v2/settings/outbound"
      field="brand_footer_enabled"
      label={t('care.footer')}
      hint={t('care.footerHint')}
      testid="setting-footer"
      preview={(v) => v.brand_footer_preview}
    />
  );
}

function BackupSection() {
  return (
    <Toggle<{ auto_backup_enabled: boolean }>
      path="/api/v2/settings/backup"
      field="auto_backup_enabled"
      label={t('care.autoBackup')}
      hint={t('care.autoBackupHint')}
      testid="setting-auto-backup"
    />
  );
}

function BlacklistSection() {
  const { data, error, reload } = useLoad(() => get<{ items: BlacklistEntry[] }>('/api/v2/blacklist'));
  const [address, setAddress] = useState('');
  const [name, setName] = useState('');
  const { busy, failure, setFailure, run } = useRun();
  const add = () =>
    run(async () => {
      await post('/api/v2/blacklist', { address, display_name: name.trim() === '' ? undefined : name });
      setAddress('');
      setName('');
      reload();
    });
  const remove = async (e: BlacklistEntry) => {
    const ok = await askConfirm({ title: t('care.unblockTitle', { address: e.address }), body: t('care.unblockBody'), okLabel: t('care.unblock') });
    if (!ok) return;
    setFailure(null);
    try {
      await del(`/api/v2/blacklist/${encodeURIComponent(e.address)}`);
      reload();
    } catch (err) {
      setFailure(err);
    }
  };
  return (
    <div class="care-section" data-testid="blacklist">
      <p class="muted">{t('care.blacklistHint')}</p>
      <form
        class="care-form"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <label>
          <span>{t('care.blockAddress')}</span>
          <input type="text" maxLength={320} value={address} onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)} data-testid="blacklist-address" />
        </label>
        <label>
          <span>{t('care.blockName')}</span>
          <input type="text" maxLength={200} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} data-testid="blacklist-name" />
        </label>
        <div class="care-buttons">
          <button type="submit" class="primary" disabled={busy || address.trim().length < 3} data-testid="blacklist-add">
            {t('care.block')}
          </button>
        </div>
      </form>
      <ErrorBox error={error ?? failure} testid="blacklist-error" />
      {data && data.items.length === 0 && <p class="empty">{t('care.blacklistEmpty')}</p>}
      <ul class="plain care-list">
        {(data?.items ?? []).map((e) => (
          <li key={e.address} data-testid="blacklist-item" data-address={e.address}>
            <span>
              <strong>{e.address}</strong>
              {e.display_name ? ` · ${e.display_name}` : ''}
              <span class="muted"> · {longDate(e.created_at)}</span>
            </span>
            <button type="button" onClick={() => void remove(e)} data-testid="blacklist-remove">
              {t('care.unblock')}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** Whether the service can reach the maker's `kind` service; null while asked. */
function useOffered(kind: 'updates_configured' | 'feedback_configured'): boolean | null {
  const [offered, setOffered] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    serviceFeatures()
      .then((f) => live && setOffered(f[kind] !== false))
      .catch(() => live && setOffered(true));
    return () => {
      live = false;
    };
  }, []);
  return offered;
}

/** A section's form, or, when the service has no such service to reach, a plain line that says so. */
function Offered({ feature, area, form: Form }: { feature: 'updates_configured' | 'feedback_configured'; area: 'updates' | 'feedback'; form: ComponentType }) {
  const offered = useOffered(feature);
  if (offered !== false) return <Form />;
  return (
    <div class="care-section" data-testid={area}>
      <p class="notice" data-testid={`${area}-off`}>
        {t(`care.${area}Off`)}
      </p>
    </div>
  );
}

const UpdatesSection = () => <Offered feature="updates_configured" area="updates" form={UpdatesForm} />;
const FeedbackSection = () => <Offered feature="feedback_configured" area="feedback" form={FeedbackForm} />;

function UpdatesForm() {
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const { busy, failure, run } = useRun();
  const [directory, setDirectory] = useState('');
  const dl = useSignal(download);
  useEffect(() => refreshDownload(), []);
  const reason = failure && typeof failure === 'object' && 'params' in failure ? (failure as { params: Record<string, unknown> }).params.reason : null;
  const downloading = dl?.state === 'running';
  return (
    <div class="care-section" data-testid="updates">
      <div class="care-buttons">
        <button type="button" disabled={busy} onClick={() => void run(async () => setCheck(await post<UpdateCheck>('/api/v2/updates/check')))} data-testid="update-check">
          {t('care.updateCheck')}
        </button>
      </div>
      {failure !== null && (
        <div class="error-box" role="alert" data-testid="update-error">
          {errorText(failure)}
          {typeof reason === 'string' && reason !== '' && <div class="muted">{reason}</div>}
        </div>
      )}
      {check && (
        <div class="care-report" data-testid="update-result">
          <strong>
            {check.available ? t('care.updateAvailable', { latest: check.latest_version, current: check.current_version }) : t('care.updateNone', { current: check.current_version })}
          </strong>
          {check.notes && <pre class="care-preview">{check.notes}</pre>}
          {check.available && !check.platform_supported && <p class="muted">{t('care.updateNoPackage')}</p>}
          {check.available && check.platform_supported && (
            <form
              class="care-form"
              onSubmit={(e) => {
                e.preventDefault();
                void run(() => startDownload(directory.trim() === '' ? null : directory));
              }}
            >
              <label>
                <span>{t('care.updateDirectory')}</span>
                <input type="text" maxLength={1024} placeholder="~/Downloads" value={directory} onInput={(e) => setDirectory((e.currentTarget as HTMLInputElement).value)} data-testid="update-directory" />
              </label>
              <div class="care-buttons">
                <button type="submit" class="primary" disabled={busy || downloading} data-testid="update-download">
                  {t('care.updateDownload')}
                </button>
              </div>
            </form>
          )}
        </div>
      )}
      {dl && dl.state !== 'idle' && (
        <div class="care-report" data-testid="update-job" data-state={dl.state}>
          <div>
            {t('care.job.update')} · {t(`care.state.${dl.state}`)}
            {dl.version ? ` · ${dl.version}` : ''}
          </div>
          {downloading && <progress max={dl.total ?? undefined} value={dl.total ? dl.received ?? 0 : undefined} />}
          <div class="muted">
            {bytes(dl.received ?? 0)}
            {dl.total ? ` / ${bytes(dl.total)}` : ''}
          </div>
          {dl.message && <div class={dl.state === 'error' ? 'danger-text' : 'muted'}>{dl.message}</div>}
          {dl.path && <div class="care-path">{t('care.updateSaved', { path: dl.path })}</div>}
          {downloading && (
            <button type="button" onClick={() => void run(cancelDownload)} data-testid="update-cancel">
              {t('care.cancel')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

const FEEDBACK_MAX = 4000;
const CONTACT_MAX = 200;

function FeedbackForm() {
  const [message, setMessage] = useState('');
  const [contact, setContact] = useState('');
  const { busy, failure, run } = useRun();
  const [sent, setSent] = useState(false);
  const send = () =>
    run(async () => {
      setSent(false);
      await post('/api/v2/feedback', { message, contact, locale: getLang() });
      setSent(true);
      setMessage('');
      notify(t('care.feedbackSent'));
    });
  return (
    <form
      class="care-form care-section"
      data-testid="feedback"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <p class="muted">{t('care.feedbackHint')}</p>
      <label class="wide">
        <span>{t('care.feedbackMessage')}</span>
        <textarea rows={5} maxLength={FEEDBACK_MAX} value={message} onInput={(e) => setMessage((e.currentTarget as HTMLTextAreaElement).value)} data-testid="feedback-message" />
        <span class="muted">
          {message.length} / {FEEDBACK_MAX}
        </span>
      </label>
      <label>
        <span>{t('care.feedbackContact')}</span>
        <input type="text" maxLength={CONTACT_MAX} value={contact} onInput={(e) => setContact((e.currentTarget as HTMLInputElement).value)} data-testid="feedback-contact" />
      </label>
      <div class="care-buttons">
        <button type="submit" class="primary" disabled={busy || message.length === 0} data-testid="feedback-send">
          {t('care.feedbackSend')}
        </button>
      </div>
      <ErrorBox error={failure} testid="feedback-error" />
      {sent && (
        <div class="notice" role="status" data-testid="feedback-sent">
          {t('care.feedbackSent')}
        </div>
      )}
    </form>
  );
}

addSettingsSection({ id: 'outbound', title: 'care.sectionOutbound', component: OutboundSection, order: 40 });
addSettingsSection({ id: 'backup', title: 'care.sectionBackup', component: BackupSection, order: 41 });
addSettingsSection({ id: 'blacklist', title: 'care.sectionBlacklist', component: BlacklistSection, order: 42 });
addSettingsSection({ id: 'updates', title: 'care.sectionUpdates', component: UpdatesSection, order: 43 });
addSettingsSection({ id: 'feedback', title: 'care.sectionFeedback', component: FeedbackSection, order: 44 });
