// Display helpers for addresses, dates and sizes.

import type { Address } from './types';
import { getLang } from './i18n';

export function addrName(a: Address): string {
  return a.name && a.name.trim() !== '' ? a.name : a.address;
}

export function addrList(list: Address[] | undefined): string {
  return (list ?? []).map((a) => (a.name ? `${a.name} <${a.address}>` : a.address)).join(', ');
}

export function shortDate(iso: string | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date();
  const locale = getLang() === 'zh' ? 'zh-CN' : 'en-GB';
  if (d.toDateString() === now.toDateString()) {
    return d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  }
  if (d.getFullYear() === now.getFullYear()) {
    return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  }
  return d.toLocaleDateString(locale, { year: 'numeric', month: '2-digit', day: '2-digit' });
}

export function longDate(iso: string | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(getLang() === 'zh' ? 'zh-CN' : 'en-GB');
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
