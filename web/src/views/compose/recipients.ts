// Recipients as the user types them: "张三 <zhangsan@example.test>, li@example.test".
// A draft holds bare addresses only (the SMTP envelope is built from them and
// the mail's To and Cc headers carry no names), so the names typed stay with
// the page: kept per draft in local storage, shown again when the draft is
// reopened, and the composer says that they do not travel with the mail.

export interface Recipient {
  name: string;
  address: string;
}

/** Splits at commas and semicolons (also the full-width ones) outside quotes and angle brackets. */
function pieces(text: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quoted = false;
  let angle = false;
  for (const ch of text) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === '<' && !quoted) angle = true;
    else if (ch === '>' && !quoted) angle = false;
    if (!quoted && !angle && /[,;，；\n]/.test(ch)) {
      out.push(cur);
      cur = '';
      continue;
    }
    cur += ch;
  }
  out.push(cur);
  return out.map((p) => p.trim()).filter((p) => p !== '');
}

export function parseRecipients(text: string): Recipient[] {
  const out: Recipient[] = [];
  for (const piece of pieces(text)) {
    const m = /^(.*?)<([^<>]*)>\s*$/.exec(piece);
    const address = (m ? m[2] : piece).trim();
    let name = m ? m[1].trim() : '';
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).replace(/\\(.)/g, '$1').trim();
    if (address === '' || out.some((r) => r.address === address)) continue;
    out.push({ name, address });
  }
  return out;
}

export function addresses(text: string): string[] {
  return parseRecipients(text).map((r) => r.address);
}

export function formatRecipient(r: Recipient): string {
  if (!r.name) return r.address;
  const name = /[",;，；<>]/.test(r.name) ? `"${r.name.replace(/(["\\])/g, '\\$1')}"` : r.name;
  return `${name} <${r.address}>`;
}

/** The field's text for stored addresses, with the names the page kept for them. */
export function formatAddresses(list: string[], names: Record<string, string>): string {
  return list.map((address) => formatRecipient({ address, name: names[address.toLowerCase()] ?? '' })).join(', ');
}

/** The names typed in any of the fields, by lower-cased address. */
export function namesOf(...fields: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of fields) for (const r of parseRecipients(f)) if (r.name) out[r.address.toLowerCase()] = r.name;
  return out;
}

const KEY = 'brevant.recipientNames.';

export function keptNames(draftId: number): Record<string, string> {
  try {
    const raw = localStorage.getItem(KEY + draftId);
    const parsed: unknown = raw ? JSON.parse(raw) : {};
    return parsed && typeof parsed === 'object' ? (parsed as Record<string, string>) : {};
  } catch {
    return {};
  }
}

export function keepNames(draftId: number, names: Record<string, string>): void {
  try {
    if (Object.keys(names).length === 0) localStorage.removeItem(KEY + draftId);
    else localStorage.setItem(KEY + draftId, JSON.stringify(names));
  } catch {
    /* storage refused: the names last as long as the composer */
  }
}
