// Display helpers for addresses, dates and sizes.

import type { Address } from './types';
import { getLang, t } from './i18n';

// The service answers an empty subject with its own Chinese placeholder.
const SERVICE_NO_SUBJECT = '(无主题)';

/** A subject as the page shows it: the page's own words when there is none. */
export function subjectText(subject: string | null | undefined): string {
  const s = (subject ?? '').trim();
  return s === '' || s === SERVICE_NO_SUBJECT ? t('list.noSubject') : s;
}

export function addrName(a: Address): string {
  return a.name && a.name.trim() !== '' ? a.name : a.address;
}

export function addrList(list: Address[] | undefined): string {
  return (list ?? []).map((a) => (a.name ? `${a.name} <${a.address}>` : a.address)).join(', ');
}

// Dates are formatted here rather than through Intl: the first date
// formatter a page builds loads the locale's calendar data, 100-150 ms before
// the first list page can show, and every toLocaleDateString call with
// options builds one again. Local time, in each language's usual order.
const EN_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');

function clock(d: Date, seconds: boolean): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}${seconds ? `:${two(d.getSeconds())}` : ''}`;
}

export function shortDate(iso: string | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date();
  const zh = getLang() === 'zh';
  if (d.toDateString() === now.toDateString()) return clock(d, false);
  if (d.getFullYear() === now.getFullYear()) {
    return zh ? `${d.getMonth() + 1}月${d.getDate()}日` : `${d.getDate()} ${EN_MONTHS[d.getMonth()]}`;
  }
  return zh
    ? `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())}`
    : `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`;
}

export function longDate(iso: string | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return getLang() === 'zh'
    ? `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${clock(d, true)}`
    : `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}, ${clock(d, true)}`;
}

export function byteSize(n: number | null | undefined): string {
  if (n === null || n === undefined) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

/** Splits a typed recipient field into addresses ("a@b, Name <c@d>; e@f"). */
export function parseAddresses(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(/[,;，；\n]/)) {
    const s = piece.trim();
    if (s === '') continue;
    const m = /<([^<>]+)>/.exec(s);
    const addr = (m ? m[1] : s).trim();
    if (addr !== '' && !out.includes(addr)) out.push(addr);
  }
  return out;
}

export function prefixed(prefix: string, subject: string | null): string {
  const s = (subject ?? '').trim();
  const re = new RegExp(`^${prefix}\\s*[:：]`, 'i');
  return re.test(s) ? s : `${prefix}: ${s}`;
}
