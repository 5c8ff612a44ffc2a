// What is left to do about a message sent from here, shown above it: a Sent
// copy that failed (or whose outcome is unknown) can be saved again, and the
// recipients the server refused are listed, those refused only for now
// (greylisting, a full mailbox) with a way to send them the same message
// again, to them alone.

import { useEffect, useState } from 'preact/hooks';
import { request } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { plainError } from '../plain_errors';
import { attemptErrorText } from '../outbox';
import type { MessageOutbound, SendAnswer } from '../types';
import { askConfirm, notify } from './Dialog';

addTexts({
  zh: {
    'sendReport.copyRetry': '重新保存到“已发送”',
    'sendReport.copyUnknownTitle': '重新保存到“已发送”？',
    'sendReport.copyUnknownBody': '上次保存的结果未知，副本可能已经在服务器上；再保存一次可能留下两份。',
    'sendReport.copySaved': '已保存到“已发送”文件夹',
    'sendReport.copyStillFailed': '仍未能保存到“已发送”文件夹',
    'sendReport.refused': '服务器拒收了以下收件人：',
    'sendReport.temporary': '暂时拒收，可以再次发送',
    'sendReport.permanent': '拒收',
    'sendReport.resend': '再次发送给暂时拒收的收件人',
    'sendReport.resendTitle': '再次发送这封邮件？',
    'sendReport.resendBody': '同一封邮件将只发给：{{list}}。其他收件人不会再收到。',
    'sendReport.resent': '已再次发送',
    'sendReport.resentStill': '已再次发送；仍有收件人被拒收',
    'sendAttempt.notFound': '发送记录不存在',
    'sendAttempt.resendFailed': '无法再次发送：{{message}}',
    'sendAttempt.sentCopyFailed': '无法保存到“已发送”：{{message}}',
  },
  en: {
    'sendReport.copyRetry': 'Save to Sent again',
    'sendReport.copyUnknownTitle': 'Save to Sent again?',
    'sendReport.copyUnknownBody': 'The last save had an unknown outcome: the copy may already be on the server, and saving again may leave two.',
    'sendReport.copySaved': 'Saved to the Sent folder',
    'sendReport.copyStillFailed': 'Still not saved to the Sent folder',
    'sendReport.refused': 'The server refused these recipients:',
    'sendReport.temporary': 'refused for now, may be sent again',
    'sendReport.permanent': 'refused',
    'sendReport.resend': 'Send again to the recipients refused for now',
    'sendReport.resendTitle': 'Send this message again?',
    'sendReport.resendBody': 'The same message goes to {{list}} alone. The other recipients do not get it again.',
    'sendReport.resent': 'Sent again',
    'sendReport.resentStill': 'Sent again; some recipients are still refused',
    'sendAttempt.notFound': 'The send record does not exist',
    'sendAttempt.resendFailed': 'Cannot send again: {{message}}',
    'sendAttempt.sentCopyFailed': 'Cannot save to Sent: {{message}}',
  },
});

const troubled = (copy: string) => copy === 'failed' || copy === 'unknown';

export function SendReport({ outbound }: { outbound: MessageOutbound }) {
  const [state, setState] = useState(outbound);
  const [busy, setBusy] = useState(false);
  useEffect(() => setState(outbound), [outbound]);

  const refusals = state.refusals ?? [];
  const temporary = refusals.filter((r) => r.temporary);
  const copyTrouble = state.status === 'accepted' && troubled(state.sent_copy_status);
  if (!copyTrouble && refusals.length === 0) return null;

  const take = (answer: SendAnswer) =>
    setState({
      ...state,
      status: answer.status,
      sent_copy_status: answer.sent_copy_status,
      error: answer.error,
      refused_recipients: answer.refused_recipients,
      refusals: answer.refusals ?? [],
    });

  async function run(step: () => Promise<SendAnswer>, said: (answer: SendAnswer) => [string, 'info' | 'error']) {
    setBusy(true);
    try {
      const answer = await step();
      take(answer);
      notify(...said(answer));
    } catch (err) {
      notify(errorText(err), 'error');
    } finally {
      setBusy(false);
    }
  }

  async function retryCopy() {
    // An unknown outcome: the copy may be there already.
    const force = state.sent_copy_status === 'unknown';
    if (force && !(await askConfirm({ title: t('sendReport.copyUnknownTitle'), body: t('sendReport.copyUnknownBody'), okLabel: t('sendReport.copyRetry') })))
      return;
    await run(
      () => request<SendAnswer>('POST', `/api/v2/send-attempts/${state.attempt_id}/sent-copy`, { body: { force } }),
      (a) => (troubled(a.sent_copy_status) ? [t('sendReport.copyStillFailed'), 'error'] : [t('sendReport.copySaved'), 'info']),
    );
  }

  async function resend() {
    const list = temporary.map((r) => r.address).join(', ');
    const ok = await askConfirm({
      title: t('sendReport.resendTitle'),
      body: t('sendReport.resendBody', { list }),
      okLabel: t('sendReport.resend'),
      // A sent mail cannot be taken back.
      focus: 'cancel',
    });
    if (!ok) return;
    const id = state.attempt_id;
    await run(
      () => request<SendAnswer>('POST', `/api/v2/send-attempts/${id}/resend`, { confirm: `resend_v2_attempt:${id}` }),
      (a) => ((a.refusals ?? []).some((r) => r.temporary) ? [t('sendReport.resentStill'), 'error'] : [t('sendReport.resent'), 'info']),
    );
  }

  return (
    <div class="notice" role="status" data-testid="send-report">
      {copyTrouble && (
        <p data-testid="send-report-copy">
          {t(state.sent_copy_status === 'unknown' ? 'compose.sentCopyUnknown' : 'compose.sentCopyFailed', {
            error: attemptErrorText({ ...state, error_code: null }),
          })}{' '}
          <button type="button" class="link" disabled={busy} onClick={() => void retryCopy()} data-testid="send-report-copy-retry">
            {t('sendReport.copyRetry')}
          </button>
        </p>
      )}
      {refusals.length > 0 && (
        <>
          <p>{t('sendReport.refused')}</p>
          <ul>
            {refusals.map((r) => (
              <li key={r.address} data-testid="send-report-refusal" data-temporary={String(r.temporary)}>
                <span translate={false}>{r.address}</span> · {t(r.temporary ? 'sendReport.temporary' : 'sendReport.permanent')}{' '}
                <span class="muted" translate={false}>
                  {r.code > 0 ? `${r.code} ` : ''}
                  {plainError(r.message)}
                </span>
              </li>
            ))}
          </ul>
          {temporary.length > 0 && (
            <button type="button" disabled={busy} onClick={() => void resend()} data-testid="send-report-resend">
              {t('sendReport.resend')}
            </button>
          )}
        </>
      )}
    </div>
  );
}
