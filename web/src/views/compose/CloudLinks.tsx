// Settings: the files handed out as cloud links, with their expiry, to take
// a link back (the file is deleted from the storage).

import { useEffect, useState } from 'preact/hooks';
import { del, get } from '../../api';
import { errorText, t } from '../../i18n';
import { byteSize, longDate } from '../../format';
import type { CloudAttachment, CloudConfig } from '../../types';
import { addSettingsSection } from '../Settings';
import { askConfirm, notify } from '../Dialog';
import './texts';
import { cloudExpiry } from './Attachments';

export function CloudLinkSettings() {
  const [config, setConfig] = useState<CloudConfig | null>(null);
  const [items, setItems] = useState<CloudAttachment[] | null>(null);
  const [error, setError] = useState('');
  const load = () =>
    Promise.all([get<CloudConfig>('/api/v2/cloud-attachments/config'), get<{ items: CloudAttachment[] }>('/api/v2/cloud-attachments')])
      .then(([c, list]) => {
        setConfig(c);
        setItems(list.items);
        setError('');
      })
      .catch((err) => setError(errorText(err)));
  useEffect(() => {
    void load();
  }, []);

  async function remove(row: CloudAttachment) {
    const ok = await askConfirm({ title: t('cloudLinks.deleteTitle', { name: row.filename }), body: t('cloudLinks.deleteBody'), danger: true, okLabel: t('accounts.remove') });
    if (!ok) return;
    try {
      await del(`/api/v2/cloud-attachments/${row.id}`);
      await load();
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  return (
    <div data-testid="cloud-link-settings">
      {error && <div class="error-box">{error}</div>}
      {config && (
        <p class="muted">
          {config.enabled
            ? t('cloudLinks.configured', {
                protocol: config.protocol === 's3' ? 'S3' : 'WebDAV',
                size: byteSize(config.max_size_bytes),
                expiry: config.link_expiry_days > 0 ? t('cloudLinks.expiryDays', { days: config.link_expiry_days }) : t('cloudLinks.noExpiry'),
              })
            : t('cloudLinks.notConfigured')}
        </p>
      )}
      {items && items.length === 0 && <p class="muted">{t('cloudLinks.empty')}</p>}
      <ul class="cards">
        {(items ?? []).map((row) => (
          <li key={row.id} class="card" data-testid="cloud-link-item">
            <a href={row.link_url} target="_blank" rel="noopener noreferrer">
              {row.filename}
            </a>
            <span class="muted">
              {' '}
              · {byteSize(row.size)} · {longDate(row.uploaded_at)}
              {row.expires_at ? ` ·${cloudExpiry(row.expires_at)}` : ''}
            </span>
            <div class="card-actions">
              <button type="button" class="danger" onClick={() => void remove(row)} data-testid="cloud-link-delete">
                {t('accounts.remove')}
              </button>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

addSettingsSection({ id: 'cloud-links', title: 'cloudLinks.title', component: CloudLinkSettings, order: 42 });
