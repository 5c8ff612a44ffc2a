// Sending a draft: the confirmation that says to whom, the send, and what a
// failure leaves behind. A failed or uncertain send freezes the draft, and
// the service answers the attempt's outcome with the draft (`last_attempt`).
// A send the route refuses before any attempt exists (no recipient, no SMTP
// settings) leaves nothing in the service to tell why, so the page keeps
// that one reason per draft for the outbox.

import { get, request } from './api';
import { addTexts, errorText, t } from './i18n';
import { plainError } from './plain_errors';
import type { DraftValue, LastAttempt, SendAnswer } from './types';
import { askConfirm, notify } from './views/Dialog';
import { archiveChanged } from './sync';
import { hashFor } from './router';

const KEY = 'brevant.sendError.';

addTexts({
  zh: {
    'compose.refusedForNow': '服务器暂时拒收：{{list}}。可以在已发送的邮件上再次发送给他们。',
    'compose.sentCopyFailed': '邮件已发出，但没能保存到“已发送”文件夹：{{error}}',
    'compose.sentCopyUnknown': '邮件已发出，但不确定是否已保存到“已发送”文件夹：{{error}}',
    'compose.openSent': '打开邮件',
  },
  en: {
    'compose.refusedForNow': 'Refused for now by the server: {{list}}. The sent message offers to send it to them again.',
    'compose.sentCopyFailed': 'The message went out, but it could not be saved to the Sent folder: {{error}}',
    'compose.sentCopyUnknown': 'The message went out, but whether it was saved to the Sent folder is unknown: {{error}}',
    'compose.openSent': 'Open the message',
  },
});

export interface SendFailure {
  status: string; // "failed", "unknown" or "refused" (the route itself said no)
  error: string;
}

function storedRefusal(id: number): SendFailure | null {
  try {
    const raw = localStorage.getItem(KEY + id);
    return raw ? (JSON.parse(raw) as SendFailure) : null;
  } catch {
    return null;
  }
}

function remember(id: number, failure: SendFailure | null) {
  try {
    if (failure) localStorage.setItem(KEY + id, JSON.stringify(failure));
    else localStorage.removeItem(KEY + id);
  } catch {
    /* storage full or refused: the outbox shows no reason */
  }
}

export function forgetSendFailure(id: number) {
  remember(id, null);
}

/** What an attempt's error says, in the user's words. */
export function attemptErrorText(a: { error: string | null; error_code: string | null; status: string }): string {
  if (a.error_code) return t(a.error_code);
  return a.error ? plainError(a.error) : t('outbox.noReason');
}

/**
 * Why a frozen draft was not sent: its attempt as the service answers it;
 * without one, the refusal this page was told, if any.
 */
export function lastSendFailure(d: Pick<DraftValue, 'id' | 'last_attempt'>): SendFailure | null {
  const a = d.last_attempt;
  if (a) return a.status === 'failed' || a.status === 'unknown' ? { status: a.status, error: attemptErrorText(a) } : null;
  return storedRefusal(d.id);
}

async function currentAttempt(id: number): Promise<LastAttempt | null> {
  try {
    return (await get<DraftValue>(`/api/v2/drafts/${id}`)).last_attempt ?? null;
  } catch {
    return null;
  }
}

export type SendResult = 'sent' | 'failed' | 'cancelled';

/** What a mail about to go lacks, which the confirmation asks about as mail programs do. */
export interface Missing {
  subject: boolean;
  text: boolean;
}

/**
 * Asks for the confirmation, then sends. A previous "unknown" outcome is
 * named in the confirmation: the mail may already have been delivered.
 * `last` is the draft's attempt when the caller holds it; else it is asked for.
 */
export async function confirmAndSend(
  id: number,
  account: string,
  recipients: string[],
  last?: LastAttempt | null,
  missing: Missing = { subject: false, text: false },
): Promise<SendResult> {
  const before = last === undefined ? await currentAttempt(id) : last;
  const body = t('compose.confirmBody', { account, count: recipients.length, recipients: recipients.join(', ') });
  const lacking = missing.subject && missing.text ? 'Both' : missing.subject ? 'Subject' : missing.text ? 'Text' : '';
  const ok = await askConfirm({
    title: t(lacking ? `compose.confirmWithout${lacking}` : 'compose.confirmTitle'),
    body: before?.status === 'unknown' ? `${t('outbox.unknownWarning')} ${body}` : body,
    okLabel: t(lacking ? 'compose.sendAnyway' : 'compose.send'),
    // A sent mail cannot be taken back: a stray Enter must not send it.
    focus: 'cancel',
  });
  if (!ok) return 'cancelled';
  let answer: SendAnswer;
  try {
    answer = await request<SendAnswer>('POST', `/api/v2/drafts/${id}/send`, { confirm: `send_v2_draft:${id}` });
  } catch (err) {
    const error = errorText(err);
    remember(id, { status: 'refused', error });
    notify(t('compose.sendFailed', { error }), 'error', { sticky: true });
    archiveChanged();
    return 'failed';
  }
  forgetSendFailure(id);
  archiveChanged();
  if (answer.status === 'failed' || answer.status === 'unknown') {
    // It waits in the Outbox: said until the user has seen it, with the way there.
    notify(t('outbox.sendFailed', { error: attemptErrorText(answer) }), 'error', {
      sticky: true,
      action: { label: t('outbox.open'), href: '#/outbox' },
    });
    return 'failed';
  }
  notify(t('compose.sent'));
  // What is left to do is done on the sent message: the way there with the news.
  const open = answer.artifact_id !== null ? { action: { label: t('compose.openSent'), href: hashFor('sent', answer.artifact_id) } } : {};
  const refusals = answer.refusals ?? [];
  const later = refusals.filter((r) => r.temporary).map((r) => r.address);
  const refused = refusals.length ? refusals.filter((r) => !r.temporary).map((r) => r.address) : answer.refused_recipients;
  if (refused.length) notify(t('compose.refused', { list: refused.join(', ') }), 'error');
  if (later.length) notify(t('compose.refusedForNow', { list: later.join(', ') }), 'error', { sticky: true, ...open });
  if (answer.sent_copy_status === 'failed' || answer.sent_copy_status === 'unknown') {
    const key = answer.sent_copy_status === 'failed' ? 'compose.sentCopyFailed' : 'compose.sentCopyUnknown';
    notify(t(key, { error: attemptErrorText(answer) }), 'error', { sticky: true, ...open });
  }
  return 'sent';
}
