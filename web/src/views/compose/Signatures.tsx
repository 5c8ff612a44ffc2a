// Settings: the signatures, each written in a small rich-text editor with
// pictures uploaded to the service's image store, bound to one account or to
// all of them, and the defaults the composer starts with.

import { useEffect, useRef, useState } from 'preact/hooks';
import { del, get, patch, post, put, upload } from '../../api';
import { errorText, t } from '../../i18n';
import type { Account, Signature, SignatureImage, SignatureList } from '../../types';
import { addSettingsSection } from '../Settings';
import { askConfirm, notify } from '../Dialog';
import { inertHtml, storedHtml } from './richtext';
import './texts';
import '../../styles/compose.css';

/** Shows service-cleaned signature HTML (display form) in the page. */
export function HtmlPreview({ html, testid }: { html: string; testid?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.innerHTML = inertHtml(html);
  }, [html]);
  return <div ref={ref} class="signature-preview" data-testid={testid} />;
}

interface Draft {
  id: string | null;
  name: string;
  account: string;
  isDefault: boolean;
  html: string;
}

function Editor({ draft, accounts, onDone }: { draft: Draft; accounts: Account[]; onDone: (saved: boolean) => void }) {
  const [name, setName] = useState(draft.name);
  const [account, setAccount] = useState(draft.account);
  const [isDefault, setIsDefault] = useState(draft.isDefault);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const imageRef = useRef<HTMLInputElement>(null);
  const range = useRef<Range | null>(null);

  useEffect(() => {
    if (area.current) area.current.innerHTML = inertHtml(draft.html);
  }, []);

  // Where the picture goes: the caret's last place inside the editor.
  function keepRange() {
    const sel = window.getSelection();
    if (sel && sel.rangeCount > 0 && area.current?.contains(sel.getRangeAt(0).commonAncestorContainer)) {
      range.current = sel.getRangeAt(0).cloneRange();
    }
  }

  function format(command: string) {
    area.current?.focus();
    document.execCommand(command, false);
    keepRange();
  }

  async function addImage(e: Event) {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file || !area.current) return;
    setError('');
    try {
      const image = await upload<SignatureImage>('/api/v2/signatures/images', file, file.name);
      const img = document.createElement('img');
      img.src = `/api/v2/signatures/images/${image.file}`;
      img.alt = image.filename;
      const r = range.current;
      if (r && area.current.contains(r.commonAncestorContainer)) {
        r.collapse(false);
        r.insertNode(img);
      } else {
        area.current.appendChild(img);
      }
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function save(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError('');
    const body = { name, html: storedHtml(area.current?.innerHTML ?? ''), account: account || null, is_default: isDefault };
    try {
      if (draft.id === null) await post('/api/v2/signatures', body);
      else await patch(`/api/v2/signatures/${encodeURIComponent(draft.id)}`, body);
      notify(t('signatures.saved'));
      onDone(true);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="signature-form" onSubmit={(e) => void save(e)} data-testid="signature-form">
      <label>
        <span>{t('signatures.name')}</span>
        <input type="text" value={name} maxLength={100} required onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} data-testid="signature-name" />
      </label>
      <label>
        <span>{t('signatures.account')}</span>
        <select value={account} onChange={(e) => setAccount((e.currentTarget as HTMLSelectElement).value)} data-testid="signature-account">
          <option value="">{t('signatures.allAccounts')}</option>
          {accounts.map((a) => (
            <option key={a.email} value={a.email}>
              {a.email}
            </option>
          ))}
        </select>
      </label>
      <div class="rich-toolbar" role="toolbar" aria-label={t('signatures.toolbar')}>
        <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => format('bold')} aria-label={t('signatures.bold')}>
          <b>B</b>
        </button>
        <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => format('italic')} aria-label={t('signatures.italic')}>
          <i>I</i>
        </button>
        <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => format('underline')} aria-label={t('signatures.underline')}>
          <u>U</u>
        </button>
        <button type="button" onClick={() => imageRef.current?.click()} data-testid="signature-add-image">
          {t('signatures.addImage')}
        </button>
        <input ref={imageRef} type="file" accept="image/png,image/jpeg,image/gif,image/webp" hidden onChange={(e) => void addImage(e)} data-testid="signature-image-input" />
      </div>
      <div
        ref={area}
        class="rich-editor"
        contentEditable
        role="textbox"
        aria-multiline="true"
        aria-label={t('signatures.content')}
        onKeyUp={keepRange}
        onInput={keepRange}
        onMouseUp={keepRange}
        onBlur={keepRange}
        data-testid="signature-editor"
      />
      <label class="inline">
        <input type="checkbox" checked={isDefault} onChange={(e) => setIsDefault((e.currentTarget as HTMLInputElement).checked)} />
        <span>{account ? t('signatures.defaultFor', { account }) : t('signatures.defaultAll')}</span>
      </label>
      {error && (
        <div class="composer-error" role="alert" data-testid="signature-error">
          {error}
        </div>
      )}
      <div class="form-actions">
        <button type="button" onClick={() => onDone(false)}>
          {t('accounts.cancel')}
        </button>
        <button type="submit" class="primary" disabled={busy} data-testid="signature-save">
          {t('accounts.save')}
        </button>
      </div>
    </form>
  );
}

export function SignatureSettings() {
  const [list, setList] = useState<SignatureList | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<Draft | null>(null);

  const load = () =>
    Promise.all([get<SignatureList>('/api/v2/signatures'), get<{ items: Account[] }>('/api/v2/accounts').catch(() => ({ items: [] }))])
      .then(([sigs, acc]) => {
        setList(sigs);
        setAccounts(acc.items);
        setError('');
      })
      .catch((err) => setError(errorText(err)));
  useEffect(() => {
    void load();
  }, []);

  const isDefault = (s: Signature) => (s.account ? list?.account_defaults[s.account] === s.id : list?.default_id === s.id);

  async function remove(s: Signature) {
    const ok = await askConfirm({ title: t('signatures.deleteTitle', { name: s.name }), body: t('signatures.deleteBody'), danger: true, okLabel: t('accounts.remove') });
    if (!ok) return;
    try {
      await del(`/api/v2/signatures/${encodeURIComponent(s.id)}`);
      await load();
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  async function makeDefault(s: Signature) {
    try {
      await put('/api/v2/signatures/default', { id: s.id, account: s.account });
      await load();
    } catch (err) {
      notify(errorText(err), 'error');
    }
  }

  if (editing) {
    return (
      <Editor
        draft={editing}
        accounts={accounts}
        onDone={(saved) => {
          setEditing(null);
          if (saved) void load();
        }}
      />
    );
  }
  return (
    <div data-testid="signature-settings">
      {error && <div class="error-box">{error}</div>}
      {list && list.items.length === 0 && <p class="muted">{t('signatures.empty')}</p>}
      <ul class="cards">
        {(list?.items ?? []).map((s) => (
          <li key={s.id} class="card" data-testid="signature-item">
            <strong>{s.name}</strong>
            <span class="muted">
              {' '}
              · {s.account ?? t('signatures.allAccounts')}
              {isDefault(s) ? ` · ${t('signatures.isDefault')}` : ''}
            </span>
            <HtmlPreview html={s.display_html} />
            <div class="card-actions">
              <button type="button" onClick={() => setEditing({ id: s.id, name: s.name, account: s.account ?? '', isDefault: !!isDefault(s), html: s.display_html })}>
                {t('accounts.edit')}
              </button>
              {!isDefault(s) && (
                <button type="button" onClick={() => void makeDefault(s)}>
                  {t('signatures.makeDefault')}
                </button>
              )}
              <button type="button" class="danger" onClick={() => void remove(s)}>
                {t('accounts.remove')}
              </button>
            </div>
          </li>
        ))}
      </ul>
      <button type="button" class="primary" onClick={() => setEditing({ id: null, name: '', account: '', isDefault: false, html: '' })} data-testid="signature-new">
        {t('signatures.new')}
      </button>
    </div>
  );
}

addSettingsSection({ id: 'signatures', title: 'signatures.title', component: SignatureSettings, order: 40 });
