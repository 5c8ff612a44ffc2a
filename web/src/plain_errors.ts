// Failures the service reports from mail servers, in words a user reads. The
// service stores and answers them as "<kind>Error: <message>" (the kind is
// part of what it stores, so it stays there); the page replaces the kind by
// what it means and keeps the message, which often carries the server's reply.

import { addTexts, fromService, t } from './i18n';

addTexts({
  zh: {
    'plain.smtp': '发信服务器出错：{{message}}',
    'plain.imap': '收信服务器出错：{{message}}',
    'plain.connection': '无法连接邮件服务器：{{message}}',
    'plain.tls': '加密连接失败（证书或 TLS）：{{message}}',
    'plain.timeout': '邮件服务器没有及时响应：{{message}}',
    'plain.cancelled': '操作被中断：{{message}}',
    'plain.reason': '原因：{{reason}}',
  },
  en: {
    'plain.smtp': 'Problem with the outgoing mail server: {{message}}',
    'plain.imap': 'Problem with the incoming mail server: {{message}}',
    'plain.connection': 'Could not reach the mail server: {{message}}',
    'plain.tls': 'The secure connection failed (certificate or TLS): {{message}}',
    'plain.timeout': 'The mail server did not answer in time: {{message}}',
    'plain.cancelled': 'Interrupted: {{message}}',
    'plain.reason': 'Reason: {{reason}}',
  },
});

const KINDS: Record<string, string> = {
  SmtpError: 'plain.smtp',
  ImapError: 'plain.imap',
  ConnectionError: 'plain.connection',
  DnsError: 'plain.connection',
  StreamClosedError: 'plain.connection',
  ImapAbortError: 'plain.connection',
  ImapProtocolError: 'plain.connection',
  LineTooLongError: 'plain.connection',
  UntaggedCapError: 'plain.connection',
  OSError: 'plain.connection',
  TlsError: 'plain.tls',
  CertificateError: 'plain.tls',
  TimeoutError: 'plain.timeout',
  CancelledError: 'plain.cancelled',
};

const PREFIX = /^([A-Z][A-Za-z]*(?:Error|Exception)):\s*/;

/** A stored failure text without its kind's class name, said plainly. */
export function plainError(text: string): string {
  const m = PREFIX.exec(text);
  if (!m) return fromService(text);
  const message = fromService(text.slice(m[0].length));
  const key = KINDS[m[1]];
  return key ? t(key, { message }) : message;
}
