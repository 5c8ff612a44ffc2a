// The service's own words where they reach the page as plain text: the
// messages its mail, network and TLS layers put into errors (a login test's
// reason, a send attempt's stored error) and its fixed texts that arrive
// inside an error's message. Chinese is the service's language, so the
// Chinese page shows them as they are; the English page gets each known
// phrase in English, the variable parts (a server's reply, a host name)
// kept, and phrases nested inside one another translated in turn.

import { addTexts, getLang, setServiceTexts, t } from './i18n';

interface Phrase {
  /** The service's text; its groups are the parts kept (translated again where they are phrases too). */
  zh: RegExp;
  key: string;
}

// Placeholders are the groups in order: {{a}}, {{b}}, {{c}}.
const PHRASES: Phrase[] = [
  { zh: /^SMTP 服务器拒绝了邮件: (.*)$/s, key: 'svc.smtpRefusedMessage' },
  { zh: /^SMTP 服务器暂时拒绝了邮件，可稍后重新发送: (.*)$/s, key: 'svc.smtpDeferredMessage' },
  { zh: /^SMTP 服务器不支持 SMTPUTF8，无法发送到用户名含非 ASCII 字符的地址: (.*)$/s, key: 'svc.smtpNoUtf8' },
  { zh: /^地址的域名无法转换为 IDNA 形式: (.*)$/s, key: 'svc.idnaFailed' },
  { zh: /^邮件大小 (\d+) 字节超过 SMTP 服务器声明的上限 (\d+) 字节$/, key: 'svc.smtpSizeLimit' },
  { zh: /^再次发送的结果未知: (.*)$/s, key: 'svc.resendUnknown' },
  { zh: /^进程在再次发送期间中断，结果未知$/, key: 'svc.resendInterrupted' },
  { zh: /^没有暂时拒收、可以再次发送的收件人$/, key: 'svc.resendNone' },
  { zh: /^邮件的投递结果未知（可能已经送达），不能只发给暂时拒收的收件人$/, key: 'svc.resendOfUnknown' },
  { zh: /^这封草稿曾经发送过（发送失败或结果未知），为保留投递记录不能删除；可以修改后重新发送$/, key: 'svc.draftHasAttempts' },
  { zh: /^SMTP 服务器拒绝了发件人: (.*)$/s, key: 'svc.smtpRefusedSender' },
  { zh: /^SMTP 服务器拒绝了所有收件人: (.*)$/s, key: 'svc.smtpRefusedRecipients' },
  { zh: /^SMTP 服务器拒绝了连接: (.*)$/s, key: 'svc.smtpRefusedConnection' },
  { zh: /^SMTP 服务器拒绝了 (DATA|EHLO|HELO|STARTTLS): (.*)$/s, key: 'svc.smtpRefusedCommand' },
  { zh: /^SMTP 身份验证失败: (.*)$/s, key: 'svc.smtpAuthFailed' },
  { zh: /^SMTP 服务器不支持可用的身份验证方式 \((.*)\)$/s, key: 'svc.smtpNoUsableAuth' },
  { zh: /^SMTP 服务器不支持身份验证$/, key: 'svc.smtpNoAuth' },
  { zh: /^SMTP 服务器未提供 STARTTLS$/, key: 'svc.smtpNoStarttls' },
  { zh: /^SMTP 服务器的应答无法解析$/, key: 'svc.smtpBadReply' },
  { zh: /^SMTP 服务器的应答过长$/, key: 'svc.smtpLongReply' },
  { zh: /^IMAP 连接失败（已重试 (\d+) 次）: (.*)$/s, key: 'svc.imapRetried' },
  { zh: /^IMAP 服务器拒绝连接: (.*)$/s, key: 'svc.imapRefused' },
  { zh: /^IMAP 服务器断开连接: (.*)$/s, key: 'svc.imapBye' },
  { zh: /^IMAP 服务器问候无效$/, key: 'svc.imapBadGreeting' },
  { zh: /^IMAP 服务器不支持 STARTTLS$/, key: 'svc.imapNoStarttls' },
  { zh: /^IMAP 服务器在此连接上禁止 LOGIN$/, key: 'svc.imapLoginDisabled' },
  { zh: /^IMAP 明文连接只允许用于本机地址: (.*)$/s, key: 'svc.imapPlainLocalOnly' },
  { zh: /^IMAP (\S+) 失败: (.*)$/s, key: 'svc.imapCommandFailed' },
  { zh: /^无法连接 (\S+): (.*)$/s, key: 'svc.connectFailed' },
  { zh: /^连接 (\S+) 超时$/, key: 'svc.connectTimeout' },
  { zh: /^无法解析主机 (\S+): (.*)$/s, key: 'svc.resolveFailed' },
  { zh: /^等待 (\S+) 超时（(.*)）$/s, key: 'svc.waitTimeout' },
  { zh: /^对方关闭了连接 (\S+)$/, key: 'svc.peerClosed' },
  { zh: /^(?:读取|写入) (\S+) 失败: (.*)$/s, key: 'svc.ioFailed' },
  { zh: /^TLS 握手失败（(.*)）$/s, key: 'svc.tlsHandshake' },
  { zh: /^TLS 证书校验失败（(.*)）$/s, key: 'svc.tlsCertificate' },
  { zh: /^读取$/, key: 'svc.doingRead' },
  { zh: /^写入$/, key: 'svc.doingWrite' },
  { zh: /^TLS 握手$/, key: 'svc.doingHandshake' },
  { zh: /^建立连接$/, key: 'svc.doingConnect' },
  { zh: /^AI 分析 #(\d+) 失败: (.*)$/s, key: 'svc.analysisFailed' },
  { zh: /^无法启动 (\S+)$/, key: 'svc.notStarted' },
  { zh: /^(\S+) 退出码 (-?\d+)$/, key: 'svc.exitStatus' },
  { zh: /^(\S+) 超时（(\d+) 秒）$/, key: 'svc.commandTimeout' },
  { zh: /^搜索索引表已损坏：搜索暂用逐字匹配，新邮件暂不进入索引。请在维护中重建搜索索引。$/, key: 'svc.searchIndexBroken' },
  { zh: /^搜索索引暂不可用：搜索暂用逐字匹配。请在维护中重建搜索索引。$/, key: 'svc.searchIndexUnavailable' },
  { zh: /^数据库文件已损坏：请从一份已校验的备份恢复（当前的数据库文件会另存一份）。恢复之前，新建备份会被拒绝。$/, key: 'svc.databaseDamaged' },
  { zh: /^\(无主题\)$/, key: 'list.noSubject' },
];

addTexts({
  // The Chinese page shows the service's own text; these are never asked for there.
  zh: {
    'svc.smtpRefusedMessage': 'SMTP 服务器拒绝了邮件: {{a}}',
    'svc.smtpDeferredMessage': 'SMTP 服务器暂时拒绝了邮件，可稍后重新发送: {{a}}',
    'svc.smtpNoUtf8': 'SMTP 服务器不支持 SMTPUTF8，无法发送到用户名含非 ASCII 字符的地址: {{a}}',
    'svc.idnaFailed': '地址的域名无法转换为 IDNA 形式: {{a}}',
    'svc.smtpSizeLimit': '邮件大小 {{a}} 字节超过 SMTP 服务器声明的上限 {{b}} 字节',
    'svc.resendUnknown': '再次发送的结果未知: {{a}}',
    'svc.resendInterrupted': '进程在再次发送期间中断，结果未知',
    'svc.resendNone': '没有暂时拒收、可以再次发送的收件人',
    'svc.resendOfUnknown': '邮件的投递结果未知（可能已经送达），不能只发给暂时拒收的收件人',
    'svc.draftHasAttempts': '这封草稿曾经发送过（发送失败或结果未知），为保留投递记录不能删除；可以修改后重新发送',
    'svc.smtpRefusedSender': 'SMTP 服务器拒绝了发件人: {{a}}',
    'svc.smtpRefusedRecipients': 'SMTP 服务器拒绝了所有收件人: {{a}}',
    'svc.smtpRefusedConnection': 'SMTP 服务器拒绝了连接: {{a}}',
    'svc.smtpRefusedCommand': 'SMTP 服务器拒绝了 {{a}}: {{b}}',
    'svc.smtpAuthFailed': 'SMTP 身份验证失败: {{a}}',
    'svc.smtpNoUsableAuth': 'SMTP 服务器不支持可用的身份验证方式 ({{a}})',
    'svc.smtpNoAuth': 'SMTP 服务器不支持身份验证',
    'svc.smtpNoStarttls': 'SMTP 服务器未提供 STARTTLS',
    'svc.smtpBadReply': 'SMTP 服务器的应答无法解析',
    'svc.smtpLongReply': 'SMTP 服务器的应答过长',
    'svc.imapRetried': 'IMAP 连接失败（已重试 {{a}} 次）: {{b}}',
    'svc.imapRefused': 'IMAP 服务器拒绝连接: {{a}}',
    'svc.imapBye': 'IMAP 服务器断开连接: {{a}}',
    'svc.imapBadGreeting': 'IMAP 服务器问候无效',
    'svc.imapNoStarttls': 'IMAP 服务器不支持 STARTTLS',
    'svc.imapLoginDisabled': 'IMAP 服务器在此连接上禁止 LOGIN',
    'svc.imapPlainLocalOnly': 'IMAP 明文连接只允许用于本机地址: {{a}}',
    'svc.imapCommandFailed': 'IMAP {{a}} 失败: {{b}}',
    'svc.connectFailed': '无法连接 {{a}}: {{b}}',
    'svc.connectTimeout': '连接 {{a}} 超时',
    'svc.resolveFailed': '无法解析主机 {{a}}: {{b}}',
    'svc.waitTimeout': '等待 {{a}} 超时（{{b}}）',
    'svc.peerClosed': '对方关闭了连接 {{a}}',
    'svc.ioFailed': '读写 {{a}} 失败: {{b}}',
    'svc.tlsHandshake': 'TLS 握手失败（{{a}}）',
    'svc.tlsCertificate': 'TLS 证书校验失败（{{a}}）',
    'svc.doingRead': '读取',
    'svc.doingWrite': '写入',
    'svc.doingHandshake': 'TLS 握手',
    'svc.doingConnect': '建立连接',
    'svc.analysisFailed': 'AI 分析 #{{a}} 失败: {{b}}',
    'svc.notStarted': '无法启动 {{a}}',
    'svc.exitStatus': '{{a}} 退出码 {{b}}',
    'svc.commandTimeout': '{{a}} 超时（{{b}} 秒）',
    'svc.searchIndexBroken': '搜索索引表已损坏：搜索暂用逐字匹配，新邮件暂不进入索引。请在维护中重建搜索索引。',
    'svc.searchIndexUnavailable': '搜索索引暂不可用：搜索暂用逐字匹配。请在维护中重建搜索索引。',
    'svc.databaseDamaged': '数据库文件已损坏：请从一份已校验的备份恢复（当前的数据库文件会另存一份）。恢复之前，新建备份会被拒绝。',
  },
  en: {
    'svc.smtpRefusedMessage': 'The SMTP server refused the message: {{a}}',
    'svc.smtpDeferredMessage': 'The SMTP server refused the message for now; it may be sent again later: {{a}}',
    'svc.smtpNoUtf8': 'The SMTP server does not take SMTPUTF8, so it cannot send to an address whose user name has non-ASCII characters: {{a}}',
    'svc.idnaFailed': 'The domain of the address has no IDNA form: {{a}}',
    'svc.smtpSizeLimit': 'The message is {{a}} bytes, above the {{b}} bytes the SMTP server announced it takes',
    'svc.resendUnknown': 'Whether sending again reached them is unknown: {{a}}',
    'svc.resendInterrupted': 'the program stopped while sending again; the outcome is unknown',
    'svc.resendNone': 'No recipient was refused for now, so there is no one to send to again',
    'svc.resendOfUnknown':
      'Whether the message was delivered is unknown (it may have reached everyone), so it is not sent again to the recipients refused for now',
    'svc.draftHasAttempts': 'This draft was sent once (the send failed or its outcome is unknown), so it is kept with its delivery record and cannot be deleted; change it and send it again instead',
    'svc.smtpRefusedSender': 'The SMTP server refused the sender: {{a}}',
    'svc.smtpRefusedRecipients': 'The SMTP server refused every recipient: {{a}}',
    'svc.smtpRefusedConnection': 'The SMTP server refused the connection: {{a}}',
    'svc.smtpRefusedCommand': 'The SMTP server refused {{a}}: {{b}}',
    'svc.smtpAuthFailed': 'SMTP sign-in failed: {{a}}',
    'svc.smtpNoUsableAuth': 'The SMTP server offers no sign-in method this program supports ({{a}})',
    'svc.smtpNoAuth': 'The SMTP server offers no sign-in',
    'svc.smtpNoStarttls': 'The SMTP server does not offer STARTTLS',
    'svc.smtpBadReply': 'The SMTP server sent a reply that cannot be read',
    'svc.smtpLongReply': 'The SMTP server sent a reply that is too long',
    'svc.imapRetried': 'The IMAP connection failed (tried {{a}} times): {{b}}',
    'svc.imapRefused': 'The IMAP server refused the connection: {{a}}',
    'svc.imapBye': 'The IMAP server closed the connection: {{a}}',
    'svc.imapBadGreeting': 'The IMAP server sent an invalid greeting',
    'svc.imapNoStarttls': 'The IMAP server does not offer STARTTLS',
    'svc.imapLoginDisabled': 'The IMAP server does not allow LOGIN on this connection',
    'svc.imapPlainLocalOnly': 'An unencrypted IMAP connection is allowed only to this machine: {{a}}',
    'svc.imapCommandFailed': 'IMAP {{a}} failed: {{b}}',
    'svc.connectFailed': 'Could not connect to {{a}}: {{b}}',
    'svc.connectTimeout': 'Connecting to {{a}} timed out',
    'svc.resolveFailed': 'Could not resolve the host {{a}}: {{b}}',
    'svc.waitTimeout': 'Waiting for {{a}} timed out ({{b}})',
    'svc.peerClosed': '{{a}} closed the connection',
    'svc.ioFailed': 'Reading from or writing to {{a}} failed: {{b}}',
    'svc.tlsHandshake': 'The TLS handshake failed ({{a}})',
    'svc.tlsCertificate': 'The TLS certificate was not accepted ({{a}})',
    'svc.doingRead': 'reading',
    'svc.doingWrite': 'writing',
    'svc.doingHandshake': 'TLS handshake',
    'svc.doingConnect': 'connecting',
    'svc.analysisFailed': 'AI task #{{a}} failed: {{b}}',
    'svc.notStarted': '{{a}} could not be started',
    'svc.exitStatus': '{{a}} ended with exit status {{b}}',
    'svc.commandTimeout': '{{a}} did not finish within {{b}} s',
    'svc.searchIndexBroken': 'The search index table is damaged: searches match text as typed for now, and new mail does not enter the index. Rebuild the search index under maintenance.',
    'svc.searchIndexUnavailable': 'The search index is not available yet: searches match text as typed for now. Rebuild the search index under maintenance.',
    'svc.databaseDamaged': 'The database file is damaged: restore a verified backup (the present database file is kept aside). Until then, new backups are refused.',
  },
});

const NAMES = ['a', 'b', 'c'];

/** `text` in the page's language when it is one of the service's known phrases, else unchanged. */
export function serviceText(text: string, depth = 0): string {
  // The service speaks Chinese: the Chinese page shows its words as they are.
  if (getLang() === 'zh' || depth > 4) return text;
  for (const p of PHRASES) {
    const m = p.zh.exec(text);
    if (!m) continue;
    const params: Record<string, unknown> = {};
    m.slice(1).forEach((part, i) => {
      params[NAMES[i]] = serviceText(part ?? '', depth + 1);
    });
    return t(p.key, params);
  }
  return text;
}

setServiceTexts(serviceText);
