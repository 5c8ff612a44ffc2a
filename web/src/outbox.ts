// Sending a draft: the confirmation that says to whom, the send, and what a
// failure leaves behind. A failed or uncertain send freezes the draft; the
// service's list of drafts does not carry the attempt's error, so the page
// keeps the last one it was told, per draft, for the outbox to show.

import { request } from './api';
import { errorText, t } from './i18n';
import type { SendAnswer } from './types';
import { askConfirm, notify } from './views/Dialog';
import { archiveChanged } from './sync';

const KEY = 'brevant.sendError.';

export interface SendFailure {
  status: string; // "failed", "unknown" or "refused" (the route itself said no)
  error: string;
}

export function lastSendFailure(id: number): SendFailure | null {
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

export type SendResult = 'sent' | 'failed' | 'cancelled';

/**
 * Asks for the confirmation, then sends. A previous "unknown" outcome is
 * named in the confirmation: the mail may already have been delivered.
 */
export async function confirmAndSend(id: number, account: string, recipients: string[]): Promise<SendResult> {
  const before = lastSendFailure(id);
  const body = t('compose.confirmBody', { account, count: recipients.length, recipients: recipients.join(', ') });
  const ok = await askConfirm({
    title: t('compose.confirmTitle'),
    body: before?.status === 'unknown' ? `${t('outbox.unknownWarning')} ${body}` : body,
    okLabel: t('compose.send'),
  });
  if (!ok) return 'cancelled';
  let answer: SendAnswer;
  try {
    answer = await request<SendAnswer>('POST', `/api/v2/drafts/${id}/send`, { confirm: `send_v2_draft:${id}` });
  } catch (err) {
    const error = errorText(err);
    remember(id, { status: 'refused', error });
    notify(t('compose.sendFailed', { error }), 'error');
    archiveChanged();
    return 'failed';
  }
  archiveChanged();
  if (answer.status === 'failed' || answer.status === 'unknown') {
    // The service's text may open with its exception's class name
    // ("SmtpError: ..."), which says nothing to the user.
    const error = answer.error_code ? t(answer.error_code) : (answer.error ?? answer.status).replace(/^[A-Z][A-Za-z]*(Error|Exception):\s*/, '');
    remember(id, { status: answer.status, error });
    notify(t('outbox.sendFailed', { error }), 'error');
    return 'failed';
  }
  forgetSendFailure(id);
  notify(t('compose.sent'));
  if (answer.refused_recipients.length) notify(t('compose.refused', { list: answer.refused_recipients.join(', ') }), 'error');
  return 'sent';
}
