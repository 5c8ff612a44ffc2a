// Mail accounts: list, add (servers detected from the address, the IMAP login
// tested before saving), change and remove (optionally purging the archived
// mail, after a dialog that says so). Removed accounts whose mail is kept are
// listed below, to purge that mail later.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, del, get, patch, request } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { plainError } from '../plain_errors';
import type { Account, Detection, RetainedAccount } from '../types';
import { askConfirm, notify } from './Dialog';
import { archiveChanged } from '../sync';

addTexts({
  zh: {
    'accounts.sentCopy':
      '发出的邮件默认只保存在本机档案里，不会放进邮件服务器的“已发送”文件夹，其他设备上看不到。要在服务器上也留一份，请在 ~/.brevant/.env 中设置 BREVANT_ARCHIVE_SENT_COPY_POLICY=append（默认 local_only；邮箱服务商自己保存已发送邮件时用 provider），然后重启服务。',
    'accounts.testing': '正在测试登录 {{server}}…',
    'accounts.security.auto': '自动（按端口选择）',
    'accounts.security.starttls': 'STARTTLS（先明文连接再加密）',
    'accounts.security.tls': 'SSL/TLS（直接加密连接）',
    'accounts.security.plain': '不加密（仅限本机测试）',
    'accounts.retainedTitle': '已移除账户的归档邮件',
    'accounts.retainedNote': '这些账户已从注册表移除，归档邮件仍然保留：在侧栏的账户选择中选中该账户即可查看。',
    'accounts.retainedCount': '{{count}} 封归档邮件',
    'accounts.purgeRetained': '删除归档邮件',
    'accounts.purgeRetainedTitle': '删除 {{email}} 的归档邮件',
    'accounts.purgedRetained': '归档邮件已删除',
    'accounts.problem': 'accounts.yaml 中这个账户有误，已原样保留；改正之前它不会同步，也不能发信：',
    'accounts.registryError': 'accounts.yaml 无法读取：账户暂按空列表显示，修好该文件之前不会保存任何账户修改。',
  },
  en: {
    'accounts.sentCopy':
      "By default, mail you send is kept only in this archive on this computer: it is not put into the server's Sent folder, so other devices will not see it. To keep a copy on the server, set BREVANT_ARCHIVE_SENT_COPY_POLICY=append in ~/.brevant/.env (the default is local_only; use provider when your mail provider files sent mail itself), then restart the service.",
    'accounts.testing': 'Testing the login at {{server}}…',
    'accounts.security.auto': 'Automatic (by port)',
    'accounts.security.starttls': 'STARTTLS (plain connection, then encrypted)',
    'accounts.security.tls': 'SSL/TLS (encrypted from the start)',
    'accounts.security.plain': 'No encryption (local testing only)',
    'accounts.retainedTitle': 'Archived mail of removed accounts',
    'accounts.retainedNote': 'These accounts were removed from the registry and their archived mail is kept: choose the account in the sidebar to read it.',
    'accounts.retainedCount': '{{count}} archived {{count|message|messages}}',
    'accounts.purgeRetained': 'Delete archived mail',
    'accounts.purgeRetainedTitle': 'Delete the archived mail of {{email}}',
    'accounts.purgedRetained': 'Archived mail deleted',
    'accounts.problem': 'This account is wrong in accounts.yaml and was kept as written; until it is corrected it neither syncs nor sends:',
    'accounts.registryError': 'accounts.yaml cannot be read: the list shows no accounts, and no account change is saved until the file is mended.',
  },
});

/** The refusal, and beside it the cause the service found (a login test names it). */
function FormError({ err }: { err: unknown }) {
  const reason = err instanceof ApiError && typeof err.params.reason === 'string' ? err.params.reason : '';
  return (
    <div class="error-box" role="alert" data-testid="account-error">
      {errorText(err)}
      {reason !== '' && (
        <div class="error-reason" data-testid="account-error-reason">
          {t('plain.reason', { reason: plainError(reason) })}
        </div>
      )}
    </div>
  );
}

interface Form {
  email: string;
  label: string;
  password: string;
  imap_server: string;
  imap_port: string;
  smtp_server: string;
  smtp_port: string;
  smtp_security: string;
  retention_days: string;
  notify_enabled: boolean;
  enabled: boolean;
  probe: boolean;
}

const EMPTY: Form = {
  email: '',
  label: '',
  password: '',
  imap_server: '',
  imap_port: '',
  smtp_server: '',
  smtp_port: '',
  smtp_security: 'auto',
  retention_days: '0',
  notify_enabled: true,
  enabled: true,
  probe: true,
};

const SECURITY = ['auto', 'starttls', 'tls', 'plain'];

function formOf(a: Account): Form {
  return {
    email: a.email,
    label: a.label,
    password: '',
    imap_server: a.imap_server,
    imap_port: String(a.imap_port),
    smtp_server: a.smtp_server,
    smtp_port: String(a.smtp_port),
    // A mode the file holds wrongly shows as the default: saving picks one.
    smtp_security: SECURITY.includes(a.smtp_security) ? a.smtp_security : 'auto',
    retention_days: String(a.retention_days),
    notify_enabled: a.notify_enabled,
    enabled: a.enabled,
    probe: false,
  };
}

/** An entry whose address the file holds wrongly (or twice) is mended in the file, not here. */
function addressable(a: Account): boolean {
  return !(a.problems ?? []).some((p) => p.field === 'email' || p.field === '');
}

function intOr(text: string): number | undefined {
  const s = text.trim();
  return /^[0-9]+$/.test(s) ? Number(s) : undefined;
}

/** `adding`: opened to add an account (the first start's invitation), the form shown at once. */
export function Accounts({ onChanged, adding = false }: { onChanged: () => void; adding?: boolean }) {
  const [items, setItems] = useState<Account[] | null>(null);
  const [registryError, setRegistryError] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<string | null>(adding ? '' : null); // email, or '' for a new one
  const [form, setForm] = useState<Form>(EMPTY);
  const [advanced, setAdvanced] = useState(false);
  const [detection, setDetection] = useState<Detection | null>(null);
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<unknown>(null);
  const [retained, setRetained] = useState<RetainedAccount[]>([]);
  // A new account's form starts at its address.
  const emailRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing === '') emailRef.current?.focus();
  }, [editing]);

  const load = () =>
    Promise.all([
      get<{ items: Account[]; registry_error?: string | null }>('/api/v2/accounts')
        .then((a) => {
          setItems(a.items);
          setRegistryError(a.registry_error ?? null);
          setError(null);
        })
        .catch(setError),
      get<{ items: RetainedAccount[] }>('/api/v2/accounts/retained')
        .then((r) => setRetained(r.items))
        .catch(() => setRetained([])),
    ]);

  useEffect(() => {
    void load();
  }, []);

  const set = (change: Partial<Form>) => setForm((f) => ({ ...f, ...change }));

  async function detect(email: string) {
    if (!email.includes('@')) return;
    try {
      const d = await get<Detection>('/api/v2/accounts/detect', { email });
      setDetection(d);
      if (!d.config) setAdvanced(true);
    } catch (err) {
      // Detection only suggests: when it cannot answer, the servers are
      // entered by hand. A service without detection (404) is no error to show.
      setDetection(null);
      setAdvanced(true);
      if (!(err instanceof ApiError && err.status === 404)) setFormError(err);
    }
  }

  async function submit() {
    setBusy(true);
    setFormError(null);
    try {
      if (editing === '') {
        const body: Record<string, unknown> = {
          email: form.email,
          label: form.label,
          password: form.password,
          imap_server: form.imap_server,
          smtp_server: form.smtp_server,
          smtp_security: form.smtp_security,
          notify_enabled: form.notify_enabled,
          retention_days: intOr(form.retention_days) ?? 0,
          probe: form.probe,
        };
        // Ports left empty take the detected ones.
        const ip = intOr(form.imap_port);
        const sp = intOr(form.smtp_port);
        if (ip !== undefined) body.imap_port = ip;
        if (sp !== undefined) body.smtp_port = sp;
        await request('POST', '/api/v2/accounts', { body });
      } else if (editing) {
        const body: Record<string, unknown> = {
          label: form.label,
          imap_server: form.imap_server,
          smtp_server: form.smtp_server,
          smtp_security: form.smtp_security,
          notify_enabled: form.notify_enabled,
          enabled: form.enabled,
        };
        const ip = intOr(form.imap_port);
        const sp = intOr(form.smtp_port);
        const rd = intOr(form.retention_days);
        if (ip !== undefined) body.imap_port = ip;
        if (sp !== undefined) body.smtp_port = sp;
        if (rd !== undefined) body.retention_days = rd;
        if (form.password !== '') body.password = form.password;
        await patch(`/api/v2/accounts/${encodeURIComponent(editing)}`, body);
      }
      notify(t('accounts.saved'));
      setEditing(null);
      setForm(EMPTY);
      setDetection(null);
      await load();
      onChanged();
    } catch (err) {
      setFormError(err);
    } finally {
      setBusy(false);
    }
  }

  async function remove(a: Account) {
    let purge = false;
    const ok = await askConfirm({
      title: t('accounts.removeTitle', { email: a.email }),
      body: t('accounts.removeKeep'),
      danger: true,
      extra: (
        <label class="inline danger-text">
          <input type="checkbox" onChange={(e) => (purge = (e.currentTarget as HTMLInputElement).checked)} data-testid="purge" />
          <span>
            {t('accounts.purge')}: {t('accounts.removePurge')}
          </span>
        </label>
      ),
      okLabel: t('accounts.remove'),
    });
    if (!ok) return;
    await deleteAccount(a.email, purge, t('accounts.removed'));
  }

  // The same purge as at removal, of the mail a removal kept.
  async function purgeRetained(r: RetainedAccount) {
    const ok = await askConfirm({
      title: t('accounts.purgeRetainedTitle', { email: r.email }),
      body: t('accounts.removePurge'),
      danger: true,
      okLabel: t('accounts.purgeRetained'),
    });
    if (!ok) return;
    await deleteAccount(r.email, true, t('accounts.purgedRetained'));
  }

  /** The deletion, said when done; every view of accounts or mail then reloads. */
  async function deleteAccount(email: string, purge: boolean, done: string) {
    try {
      const path = `/api/v2/accounts/${encodeURIComponent(email)}`;
      if (purge) await del(path, { purge: 'true' }, `purge_account:${email}`);
      else await del(path);
      notify(done);
      await load();
      onChanged();
      archiveChanged();
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  const isNew = editing === '';
  return (
    <section class="page" data-testid="accounts">
      <header class="page-head">
        <h1>{t('accounts.title')}</h1>
        {editing === null && (
          <button
            type="button"
            class="primary"
            onClick={() => {
              setEditing('');
              setForm(EMPTY);
              setAdvanced(false);
              setDetection(null);
              setFormError(null);
            }}
            data-testid="account-add"
          >
            {t('accounts.add')}
          </button>
        )}
      </header>
      {error !== null && (
        <div class="error-box" role="alert">
          {errorText(error)}
        </div>
      )}
      {registryError !== null && (
        <div class="error-box" role="alert" data-testid="accounts-registry-error">
          {t('accounts.registryError')}
          <div class="error-reason">{registryError}</div>
        </div>
      )}
      {editing !== null && (
        <form
          class="card form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
          data-testid="account-form"
        >
          <label>
            <span>{t('accounts.email')}</span>
            <input
              type="email"
              required
              disabled={!isNew}
              value={form.email}
              onInput={(e) => set({ email: (e.currentTarget as HTMLInputElement).value })}
              onBlur={() => isNew && void detect(form.email)}
              ref={emailRef}
              data-testid="account-email"
            />
          </label>
          {isNew && detection && (
            <div class="muted" data-testid="detection">
              {detection.config ? t('accounts.detected', { provider: detection.config.provider }) : t('accounts.notDetected')}
            </div>
          )}
          <label>
            <span>{t('accounts.password')}</span>
            <input
              type="password"
              autocomplete="off"
              placeholder={isNew ? '' : t('accounts.passwordKeep')}
              value={form.password}
              onInput={(e) => set({ password: (e.currentTarget as HTMLInputElement).value })}
              data-testid="account-password"
            />
          </label>
          <label>
            <span>{t('accounts.label')}</span>
            <input type="text" maxLength={60} value={form.label} onInput={(e) => set({ label: (e.currentTarget as HTMLInputElement).value })} />
          </label>
          {isNew && (
            <label class="inline">
              <input type="checkbox" checked={form.probe} onChange={(e) => set({ probe: (e.currentTarget as HTMLInputElement).checked })} data-testid="account-probe" />
              <span>{t('accounts.probe')}</span>
            </label>
          )}
          <button type="button" class="link" onClick={() => setAdvanced(!advanced)} data-testid="account-advanced">
            {t('accounts.advanced')} {advanced ? '▴' : '▾'}
          </button>
          {advanced && (
            <div class="grid">
              <label>
                <span>{t('accounts.imapServer')}</span>
                <input
                  type="text"
                  value={form.imap_server}
                  placeholder={detection?.config?.imap_server ?? ''}
                  onInput={(e) => set({ imap_server: (e.currentTarget as HTMLInputElement).value })}
                  data-testid="account-imap-server"
                />
              </label>
              <label>
                <span>{t('accounts.imapPort')}</span>
                <input
                  type="text"
                  inputMode="numeric"
                  value={form.imap_port}
                  placeholder={String(detection?.config?.imap_port ?? 993)}
                  onInput={(e) => set({ imap_port: (e.currentTarget as HTMLInputElement).value })}
                  data-testid="account-imap-port"
                />
              </label>
              <label>
                <span>{t('accounts.smtpServer')}</span>
                <input
                  type="text"
                  value={form.smtp_server}
                  placeholder={detection?.config?.smtp_server ?? ''}
                  onInput={(e) => set({ smtp_server: (e.currentTarget as HTMLInputElement).value })}
                  data-testid="account-smtp-server"
                />
              </label>
              <label>
                <span>{t('accounts.smtpPort')}</span>
                <input
                  type="text"
                  inputMode="numeric"
                  value={form.smtp_port}
                  placeholder={String(detection?.config?.smtp_port ?? 587)}
                  onInput={(e) => set({ smtp_port: (e.currentTarget as HTMLInputElement).value })}
                  data-testid="account-smtp-port"
                />
              </label>
              <label>
                <span>{t('accounts.smtpSecurity')}</span>
                <select value={form.smtp_security} onChange={(e) => set({ smtp_security: (e.currentTarget as HTMLSelectElement).value })} data-testid="account-smtp-security">
                  {SECURITY.map((s) => (
                    <option key={s} value={s}>
                      {t(`accounts.security.${s}`)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <span>{t('accounts.retention')}</span>
                <input type="text" inputMode="numeric" value={form.retention_days} onInput={(e) => set({ retention_days: (e.currentTarget as HTMLInputElement).value })} />
              </label>
              <label class="inline">
                <input type="checkbox" checked={form.notify_enabled} onChange={(e) => set({ notify_enabled: (e.currentTarget as HTMLInputElement).checked })} />
                <span>{t('accounts.notify')}</span>
              </label>
              {!isNew && (
                <label class="inline">
                  <input type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
                  <span>{t('accounts.enabled')}</span>
                </label>
              )}
            </div>
          )}
          {isNew && (
            <p class="notice" data-testid="sent-copy-note">
              {t('accounts.sentCopy')}
            </p>
          )}
          {/* The login test takes seconds: said while it runs. */}
          {busy && isNew && form.probe && (
            <p class="muted" role="status" data-testid="account-testing">
              {t('accounts.testing', { server: form.imap_server || form.email })}
            </p>
          )}
          {formError !== null && <FormError err={formError} />}
          <div class="dialog-actions">
            <button type="button" onClick={() => setEditing(null)}>
              {t('accounts.cancel')}
            </button>
            <button type="submit" class="primary" disabled={busy} data-testid="account-save">
              {t('accounts.save')}
            </button>
          </div>
        </form>
      )}
      {items && items.length === 0 && registryError === null && editing === null && <p class="empty">{t('accounts.empty')}</p>}
      <ul class="cards">
        {(items ?? []).map((a, i) => (
          <li key={`${i}:${a.email}`} class="card account" data-testid="account-item">
            <div>
              <strong>{a.label || a.email}</strong> {a.label && <span class="muted">{a.email}</span>}
              <div class="muted">
                IMAP {a.imap_server}:{a.imap_port} · SMTP {a.smtp_server || '—'}:{a.smtp_port} · {a.password_set ? t('accounts.passwordSet') : t('accounts.passwordMissing')}
                {!a.enabled && ` · ${t('accounts.enabled')}: ✕`}
              </div>
              {(a.problems ?? []).length > 0 && (
                <div class="error-box" role="alert" data-testid="account-problem">
                  {t('accounts.problem')}
                  {(a.problems ?? []).map((p) => (
                    <div key={`${p.line}:${p.field}`} class="error-reason">
                      {p.message}
                    </div>
                  ))}
                </div>
              )}
            </div>
            {addressable(a) && (
              <div class="actions">
                <button
                  type="button"
                  onClick={() => {
                    setEditing(a.email);
                    setForm(formOf(a));
                    setAdvanced(true);
                    setFormError(null);
                  }}
                >
                  {t('accounts.edit')}
                </button>
                <button type="button" class="danger" onClick={() => void remove(a)} data-testid="account-remove">
                  {t('accounts.remove')}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {retained.length > 0 && (
        <section data-testid="retained-accounts">
          <h2>{t('accounts.retainedTitle')}</h2>
          <p class="muted">{t('accounts.retainedNote')}</p>
          <ul class="cards">
            {retained.map((r) => (
              <li key={r.email} class="card account" data-testid="retained-account">
                <div>
                  <strong>{r.email}</strong>
                  <div class="muted">{t('accounts.retainedCount', { count: r.message_count })}</div>
                </div>
                <div class="actions">
                  <button type="button" class="danger" onClick={() => void purgeRetained(r)} data-testid="retained-purge">
                    {t('accounts.purgeRetained')}
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
