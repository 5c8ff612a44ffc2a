// Quick-reply templates: managed in the settings, applied in the composer
// (their subject and text as written: the service expands nothing in them),
// and offered to draft assist as a skeleton.

import { useEffect, useState } from 'preact/hooks';
import { del, get, patch, post } from '../../api';
import { errorText, t } from '../../i18n';
import type { Template } from '../../types';
import { addSettingsSection } from '../Settings';
import { askConfirm, notify } from '../Dialog';
import './texts';
import '../../styles/compose.css';

export function loadTemplates(): Promise<Template[]> {
  return get<{ items: Template[] }>('/api/v2/templates').then((d) => d.items);
}

function TemplateForm({ tpl, onDone }: { tpl: Template | null; onDone: (saved: boolean) => void }) {
  const [name, setName] = useState(tpl?.name ?? '');
  const [subject, setSubject] = useState(tpl?.subject ?? '');
  const [body, setBody] = useState(tpl?.body_text ?? '');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  async function save(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const value = { name, subject, body_text: body };
      if (tpl) await patch(`/api/v2/templates/${encodeURIComponent(tpl.id)}`, value);
      else await post('/api/v2/templates', value);
      notify(t('templates.saved'));
      onDone(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }
  return (
    <form class="signature-form" onSubmit={(e) => void save(e)} data-testid="template-form">
      <label>
        <span>{t('templates.name')}</span>
        <input type="text" value={name} maxLength={120} required onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} data-testid="template-name" />
      </label>
      <label>
        <span>{t('compose.subject')}</span>
        <input type="text" value={subject} maxLength={600} onInput={(e) => setSubject((e.currentTarget as HTMLInputElement).value)} data-testid="template-subject" />
      </label>
      <label>
        <span>{t('compose.body')}</span>
        <textarea rows={8} value={body} maxLength={60000} required onInput={(e) => setBody((e.currentTarget as HTMLTextAreaElement).value)} data-testid="template-body" />
      </label>
      {error && (
        <div class="composer-error" role="alert" data-testid="template-error">
          {error}
        </div>
      )}
      <div class="form-actions">
        <button type="button" onClick={() => onDone(false)}>
          {t('accounts.cancel')}
        </button>
        <button type="submit" class="primary" disabled={busy} data-testid="template-save">
          {t('accounts.save')}
        </button>
      </div>
    </form>
  );
}

export function TemplateSettings() {
  const [items, setItems] = useState<Template[] | null>(null);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<Template | 'new' | null>(null);
  const load = () =>
    loadTemplates()
      .then((list) => {
        setItems(list);
        setError('');
      })
      .catch((err) => setError(errorText(err)));
  useEffect(() => {
    void load();
  }, []);

  async function remove(tpl: Template) {
    const ok = await askConfirm({ title: t('templates.deleteTitle', { name: tpl.name }), body: t('templates.deleteBody'), danger: true, okLabel: t('accounts.remove') });
    if (!ok) return;
    try {
      await del(`/api/v2/templates/${encodeURIComponent(tpl.id)}`);
      await load();
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  if (editing) {
    return (
      <TemplateForm
        tpl={editing === 'new' ? null : editing}
        onDone={(saved) => {
          setEditing(null);
          if (saved) void load();
        }}
      />
    );
  }
  return (
    <div data-testid="template-settings">
      {error && <div class="error-box">{error}</div>}
      {items && items.length === 0 && <p class="muted">{t('templates.empty')}</p>}
      <ul class="cards">
        {(items ?? []).map((tpl) => (
          <li key={tpl.id} class="card" data-testid="template-item">
            <strong>{tpl.name}</strong>
            {tpl.subject && <span class="muted"> · {tpl.subject}</span>}
            <pre class="template-text">{tpl.body_text}</pre>
            <div class="card-actions">
              <button type="button" onClick={() => setEditing(tpl)}>
                {t('accounts.edit')}
              </button>
              <button type="button" class="danger" onClick={() => void remove(tpl)}>
                {t('accounts.remove')}
              </button>
            </div>
          </li>
        ))}
      </ul>
      <button type="button" class="primary" onClick={() => setEditing('new')} data-testid="template-new">
        {t('templates.new')}
      </button>
    </div>
  );
}

addSettingsSection({ id: 'templates', title: 'templates.title', component: TemplateSettings, order: 41 });
