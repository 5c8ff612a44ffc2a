// Interface texts in Chinese and English. Error texts are keyed by the
// service's error codes; placeholders are written {{name}} and filled from the
// error's params. A code we do not know shows the service's own message.

import { ApiError } from './api';

export type Lang = 'zh' | 'en';

type Catalogue = Record<string, string>;

const zh: Catalogue = {
  'app.loading': '正在连接本地服务…',
  'app.offline': '无法连接本地服务',
  'login.title': '登录 brevant',
  'login.tokenHint': '该服务要求 API token。请输入服务配置中的 BREVANT_API_TOKEN。',
  'login.token': 'API token',
  'login.submit': '登录',
  'login.expired': '会话已失效，请重新登录',
  'nav.views': '邮件视图',
  'nav.inbox': '收件箱',
  'nav.sent': '已发送',
  'nav.drafts': '草稿箱',
  'nav.outbox': '发件箱',
  'nav.archive': '全部邮件',
  'nav.junk': '垃圾箱',
  'nav.hidden': '已隐藏',
  'nav.contacts': '通讯录',
  'nav.health': '存储与备份',
  'nav.settings': '设置',
  'nav.accounts': '账户',
  'nav.allAccounts': '全部账户',
  'nav.retainedAccount': '{{email}}（已移除）',
  'a11y.skipToList': '跳到邮件列表',
  'a11y.skipToMain': '跳到主要内容',
  'nav.compose': '写邮件',
  'compose.alreadyOpen': '已有一封邮件正在写：先发送、保存或关闭它，再写新的。',
  'nav.syncNow': '立即同步',
  'search.placeholder': '搜索邮件（主题、发件人、正文）',
  'list.empty': '没有邮件',
  'list.total': '共 {{total}} 封',
  'list.threads': '共 {{total}} 个会话',
  'list.loading': '正在加载…',
  'list.grouping': '按会话',
  'list.readAll': '全部标为已读',
  'list.readAllDone': '已将 {{updated}} 封标为已读',
  'list.noSubject': '(无主题)',
  'list.noDate': '无日期',
  'list.a11yUnread': '未读',
  'list.a11yStarred': '已加星标',
  'list.select': '选择一封邮件阅读',
  'msg.from': '发件人',
  'msg.to': '收件人',
  'msg.cc': '抄送',
  'msg.date': '时间',
  'msg.reply': '回复',
  'msg.replyAll': '全部回复',
  'msg.forward': '转发',
  'msg.markRead': '标为已读',
  'msg.markUnread': '标为未读',
  'msg.star': '加星标',
  'msg.unstar': '取消星标',
  'msg.hide': '隐藏',
  'msg.unhide': '取消隐藏',
  'msg.raw': '下载原始邮件',
  'msg.attachments': '附件',
  'msg.saveAll': '全部保存到…',
  'msg.saved': '已保存 {{written}} 个附件到 {{directory}}，失败 {{failed}} 个',
  'msg.saveFailed': '保存附件失败（{{kind}}）',
  'msg.imagesBlocked': '已拦截 {{count}} 张远程图片',
  'msg.showImages': '显示远程图片',
  'msg.moveTo': '移动到',
  'msg.noHtml': '纯文本邮件',
  'move.archive': '归档',
  'move.trash': '已删除',
  'move.junk': '垃圾邮件',
  'move.inbox': '收件箱',
  'move.confirmTitle': '移动邮件到服务器上的“{{target}}”目录',
  'move.confirmBody': '这会在邮件服务器上移动该邮件（账户 {{account}}）。移动记录只执行一次，之后会同步目标目录。',
  'move.done': '已移动',
  'move.chooseAccount': '该邮件在多个账户中，请选择账户',
  'compose.title': '写邮件',
  'compose.from': '发件账户',
  'compose.to': '收件人',
  'compose.cc': '抄送',
  'compose.bcc': '密送',
  'compose.subject': '主题',
  'compose.body': '正文',
  'compose.signature': '签名',
  'compose.noSignature': '不使用签名',
  'compose.save': '保存草稿',
  'compose.saved': '草稿已保存',
  'compose.send': '发送',
  'compose.discard': '删除草稿',
  'compose.discardTitle': '删除这封草稿？',
  'compose.discardBody': '写下的内容会一并删除，无法恢复。',
  'compose.discardBodyFiles': '写下的内容和 {{count}} 个附件会一并删除，无法恢复。',
  'compose.close': '关闭',
  'compose.addrHint': '多个地址用逗号分隔',
  'compose.confirmTitle': '发送这封邮件',
  'compose.confirmWithoutSubject': '这封邮件没有主题，仍要发送吗？',
  'compose.confirmWithoutText': '这封邮件没有正文，仍要发送吗？',
  'compose.confirmWithoutBoth': '这封邮件没有主题也没有正文，仍要发送吗？',
  'compose.sendAnyway': '仍然发送',
  'compose.confirmBody': '将通过 {{account}} 的 SMTP 服务器发送给 {{count}} 位收件人：{{recipients}}。发送后无法撤回。',
  'compose.sent': '已发送',
  'compose.noRecipients': '请至少填写一位收件人',
  'compose.attachCarried': '随转发附上原邮件的附件：{{list}}',
  'compose.attachFailed': '原邮件的附件未能附上，这封转发不含：{{list}}（{{error}}）',
  'compose.notSaved': '草稿未能保存，写邮件窗口保持打开：{{error}}',
  'compose.sendFailed': '发送失败：{{error}}',
  'compose.refused': '服务器拒收：{{list}}',
  'compose.quoteHeader': '{{date}}，{{sender}} 写道：',
  'compose.forwardHeader': '---------- 转发的邮件 ----------',
  'drafts.empty': '没有草稿',
  'outbox.empty': '发件箱是空的',
  'outbox.failed': '发送失败：{{error}}',
  'outbox.unknown': '不确定是否已发出：{{error}}',
  'outbox.noReason': '原因未知',
  'outbox.scheduled': '定时于 {{when}} 发送',
  'outbox.resend': '重新发送',
  'outbox.sendNow': '立即发送',
  'outbox.edit': '退回编辑',
  'outbox.unscheduleEdit': '取消定时并编辑',
  'outbox.unscheduled': '已取消定时发送，邮件回到草稿编辑',
  'outbox.open': '打开发件箱',
  'outbox.sendFailed': '发送失败：{{error}}。邮件留在发件箱中，可重新发送或退回编辑。',
  'outbox.unknownWarning': '上次发送的结果不确定，这封邮件可能已经送达；再次发送可能让收件人收到两封。',
  'drafts.open': '编辑',
  'accounts.title': '邮箱账户',
  'accounts.empty': '还没有账户。添加一个邮箱账户后即可同步。',
  'accounts.add': '添加账户',
  'accounts.email': '邮箱地址',
  'accounts.label': '名称',
  'accounts.password': '密码（或应用专用密码）',
  'accounts.passwordKeep': '留空则保留原密码',
  'accounts.imapServer': 'IMAP 服务器',
  'accounts.imapPort': 'IMAP 端口',
  'accounts.smtpServer': 'SMTP 服务器',
  'accounts.smtpPort': 'SMTP 端口',
  'accounts.smtpSecurity': 'SMTP 加密',
  'accounts.retention': '保留天数（0 = 永久）',
  'accounts.notify': '新邮件通知',
  'accounts.enabled': '启用',
  'accounts.probe': '保存前测试 IMAP 登录',
  'accounts.detect': '自动识别服务器',
  'accounts.detected': '已识别：{{provider}}',
  'accounts.notDetected': '未能识别服务商，请手动填写服务器',
  'accounts.advanced': '高级设置',
  'accounts.save': '保存',
  'accounts.cancel': '取消',
  'accounts.edit': '修改',
  'accounts.remove': '移除',
  'accounts.passwordSet': '已设置密码',
  'accounts.passwordMissing': '未设置密码',
  'accounts.removeTitle': '移除账户 {{email}}',
  'accounts.removeKeep': '仅从注册表移除账户与密码；已归档的邮件保留，仍可按该账户查看。',
  'accounts.removePurge': '同时永久删除该账户的全部归档邮件和文件。此操作不可撤销。',
  'accounts.purge': '同时删除归档邮件',
  'accounts.removed': '账户已移除',
  'accounts.saved': '账户已保存',
  'sync.title': '同步',
  'sync.running': '正在同步 {{account}} {{mailbox}}',
  'sync.progress': '{{done}}/{{total}} 个邮箱，已获取 {{fetched}} 封',
  'sync.done': '同步完成：获取 {{fetched}} 封',
  'sync.failed': '同步失败：{{error}}',
  'sync.leftOut': '未存入档案：{{list}}',
  'sync.listJoin': '，',
  'sync.skippedBlocked': '{{count}} 封来自已屏蔽的发件人',
  'sync.skippedOversized': '{{count}} 封超过大小上限',
  'sync.skippedExpired': '{{count}} 封早于保留期限',
  'sync.unreadablePassed': '服务器列出却多次未返回的 {{count}} 封已跳过',
  'confirm.ok': '确认',
  'confirm.cancel': '取消',
  'placeholder.soon': '此页面将在对应服务功能就绪后提供。',
  'help.title': '快捷键',
  'help.nextPrev': 'j / k：下一封 / 上一封',
  'help.open': 'Enter：打开所选邮件',
  'help.search': '/：搜索',
  'help.compose': 'c：写邮件',
  'help.reply': 'r：回复；a：全部回复；f：转发',
  'help.star': 's：星标；u：已读/未读；#：隐藏',
  'help.escape': 'Esc：关闭对话框或写信窗口',
  'help.sidebar': '[：切换侧边栏',
  'lang.switch': 'English',
  'logout': '退出登录',
  'login.signedOut': '已退出登录',
  'login.again': '重新登录',
  'error.generic': '操作失败：{{message}}',
  'error.network': '网络错误，本地服务可能已停止',
  // Error codes of the service.
  'auth.unauthorized': '未登录或会话已过期',
  'auth.csrfInvalid': '安全校验失败，请刷新页面后重试',
  'auth.dangerousDisabled': '高风险 API 尚未启用',
  'auth.loginInvalid': '登录凭证无效',
  'auth.tooManyAttempts': '登录尝试过于频繁，请稍后再试',
  'security.confirmRequired': '缺少危险操作确认',
  'security.originNotAllowed': '请求来源不被允许',
  'request.contentLengthRequired': '请求缺少长度信息',
  'request.contentLengthInvalid': '请求长度信息无效',
  'request.tooLarge': '请求体超过限制（{{limit}} 字节）',
  'archive.writerLocked': '档案正被另一个 brevant 进程使用',
  'archive.replaced': '档案已恢复，请刷新后重新执行此操作',
  'account.unknown': '未知账户：{{account}}',
  'account.alreadyExists': '该邮箱账户已存在',
  'account.passwordRequired': '请输入邮箱密码（或应用专用密码）',
  'account.imapDetectFailed': '未能自动识别该邮箱的收件服务器，请在高级设置中手动填写 IMAP 服务器',
  'imap.probeFailed': 'IMAP 连接测试失败：请检查密码、服务器地址或端口（确认要跳过检测可重新提交）',
  'account.notFound': '账户不存在',
  'account.registryError': 'accounts.yaml 无法读取，修好之前不会保存账户修改：{{reason}}',
  'account.entryDamaged': '该账户第 {{line}} 行的 {{field}} 写错了：请随修改一并给出正确的值',
  'account.passwordMissing': '该账户尚未设置过密码，请随更新一并提供',
  'account.emailInvalid': '邮箱地址格式不正确',
  'sync.startFailed': '无法开始同步：{{message}}',
  'sync.jobNotFound': '同步任务不存在',
  'thread.transientMailboxUnsupported': '草稿、垃圾箱与已删除邮箱不参与会话聚合，请使用平铺视图',
  'pagination.cursorInvalid': '无效分页游标',
  'message.notFound': '邮件档案不存在',
  'message.gone': '这封邮件已不在档案中',
  'msg.outOfScope': '打开的邮件不属于账户 {{account}}，已关闭。',
  'message.noHtmlBody': '该邮件没有 HTML 正文',
  'message.stateFieldRequired': '至少需要提供一个本地状态字段',
  'message.invalidContact': '联系人条件必须是完整邮箱地址',
  'message.invalidDomain': '无效的邮箱域名',
  'mailGroup.notFound': '邮件组不存在',
  'integrity.blobVerifyFailed': '原始邮件 Blob 校验失败',
  'attachment.notFound': '附件不存在',
  'remoteMove.accountRequired': '该邮件在多个账户都有可操作的远程位置，请指定账户',
  'remoteMove.failed': '移动失败：{{message}}',
  'remoteMove.operationNotFound': '远程操作不存在',
  'draft.notFound': '草稿不存在',
  'draft.accountNotConfigured': '邮箱账户尚未配置',
  'draft.accountPasswordMissing': '账户 {{account}} 未设置密码',
  'draft.bodyHtmlInvalid': '正文无效：{{reason}}',
  'draft.createFailed': '无法创建草稿：{{message}}',
  'draft.updateFailed': '无法保存草稿：{{message}}',
  'draft.deleteFailed': '无法删除草稿：{{message}}',
  'draft.unfreezeFailed': '无法退回编辑：{{message}}',
  'draft.sendFailed': '无法发送：{{message}}',
  'attachment.smtpTooLarge': '邮件超过服务器允许的大小',
  'signature.registryError': '签名配置文件损坏：{{reason}}',
  'signature.invalid': '签名无效：{{reason}}',
  'signature.notFound': '签名不存在',
};

const en: Catalogue = {
  'app.loading': 'Connecting to the local service…',
  'app.offline': 'Cannot reach the local service',
  'login.title': 'Sign in to brevant',
  'login.tokenHint': 'This service requires an API token. Enter the BREVANT_API_TOKEN of its configuration.',
  'login.token': 'API token',
  'login.submit': 'Sign in',
  'login.expired': 'Your session has ended; please sign in again',
  'nav.views': 'Mail views',
  'nav.inbox': 'Inbox',
  'nav.sent': 'Sent',
  'nav.drafts': 'Drafts',
  'nav.outbox': 'Outbox',
  'nav.archive': 'All Mail',
  'nav.junk': 'Junk',
  'nav.hidden': 'Hidden',
  'nav.contacts': 'Contacts',
  'nav.health': 'Storage & Backups',
  'nav.settings': 'Settings',
  'nav.accounts': 'Accounts',
  'nav.allAccounts': 'All accounts',
  'nav.retainedAccount': '{{email}} (removed)',
  'a11y.skipToList': 'Skip to the message list',
  'a11y.skipToMain': 'Skip to the main content',
  'nav.compose': 'Compose',
  'compose.alreadyOpen': 'A mail is already being written: send, save or close it before starting another.',
  'nav.syncNow': 'Sync now',
  'search.placeholder': 'Search mail (subject, sender, body)',
  'list.empty': 'No messages',
  'list.total': '{{total}} {{total|message|messages}}',
  'list.threads': '{{total}} {{total|conversation|conversations}}',
  'list.loading': 'Loading…',
  'list.grouping': 'Conversations',
  'list.readAll': 'Mark all read',
  'list.readAllDone': '{{updated}} {{updated|message|messages}} marked read',
  'list.noSubject': '(no subject)',
  'list.noDate': 'no date',
  'list.a11yUnread': 'unread',
  'list.a11yStarred': 'starred',
  'list.select': 'Select a message to read',
  'msg.from': 'From',
  'msg.to': 'To',
  'msg.cc': 'Cc',
  'msg.date': 'Date',
  'msg.reply': 'Reply',
  'msg.replyAll': 'Reply all',
  'msg.forward': 'Forward',
  'msg.markRead': 'Mark read',
  'msg.markUnread': 'Mark unread',
  'msg.star': 'Star',
  'msg.unstar': 'Unstar',
  'msg.hide': 'Hide',
  'msg.unhide': 'Unhide',
  'msg.raw': 'Download original',
  'msg.attachments': 'Attachments',
  'msg.saveAll': 'Save all to…',
  'msg.saved': 'Saved {{written}} {{written|attachment|attachments}} to {{directory}}; {{failed}} failed',
  'msg.saveFailed': 'Saving the attachments failed ({{kind}})',
  'msg.imagesBlocked': '{{count}} remote images blocked',
  'msg.showImages': 'Show remote images',
  'msg.moveTo': 'Move to',
  'msg.noHtml': 'Plain-text message',
  'move.archive': 'Archive',
  'move.trash': 'Trash',
  'move.junk': 'Junk',
  'move.inbox': 'Inbox',
  'move.confirmTitle': 'Move the message to the “{{target}}” mailbox on the server',
  'move.confirmBody': 'This moves the message on the mail server (account {{account}}). The move runs once; the destination mailbox is synced afterwards.',
  'move.done': 'Moved',
  'move.chooseAccount': 'The message is in several accounts; choose one',
  'compose.title': 'New message',
  'compose.from': 'From account',
  'compose.to': 'To',
  'compose.cc': 'Cc',
  'compose.bcc': 'Bcc',
  'compose.subject': 'Subject',
  'compose.body': 'Message',
  'compose.signature': 'Signature',
  'compose.noSignature': 'No signature',
  'compose.save': 'Save draft',
  'compose.saved': 'Draft saved',
  'compose.send': 'Send',
  'compose.discard': 'Delete draft',
  'compose.discardTitle': 'Delete this draft?',
  'compose.discardBody': 'What you wrote goes with it and cannot be restored.',
  'compose.discardBodyFiles': 'What you wrote and its {{count}} {{count|attachment|attachments}} go with it and cannot be restored.',
  'compose.close': 'Close',
  'compose.addrHint': 'Separate addresses with commas',
  'compose.confirmTitle': 'Send this message',
  'compose.confirmWithoutSubject': 'This message has no subject. Send it anyway?',
  'compose.confirmWithoutText': 'This message has no text. Send it anyway?',
  'compose.confirmWithoutBoth': 'This message has no subject and no text. Send it anyway?',
  'compose.sendAnyway': 'Send anyway',
  'compose.confirmBody': 'It will be sent through the SMTP server of {{account}} to {{count}} {{count|recipient|recipients}}: {{recipients}}. A sent message cannot be recalled.',
  'compose.sent': 'Sent',
  'compose.noRecipients': 'Add at least one recipient',
  'compose.attachCarried': "The original's attachments go with this forward: {{list}}",
  'compose.attachFailed': "The original's attachments could not be attached and are not in this forward: {{list}} ({{error}})",
  'compose.notSaved': 'The draft could not be saved, so the message stays open: {{error}}',
  'compose.sendFailed': 'Sending failed: {{error}}',
  'compose.refused': 'Refused by the server: {{list}}',
  'compose.quoteHeader': 'On {{date}}, {{sender}} wrote:',
  'compose.forwardHeader': '---------- Forwarded message ----------',
  'drafts.empty': 'No drafts',
  'outbox.empty': 'The outbox is empty',
  'outbox.failed': 'Sending failed: {{error}}',
  'outbox.unknown': 'Not known whether it was sent: {{error}}',
  'outbox.noReason': 'reason unknown',
  'outbox.scheduled': 'Scheduled for {{when}}',
  'outbox.resend': 'Send again',
  'outbox.sendNow': 'Send now',
  'outbox.edit': 'Back to editing',
  'outbox.unscheduleEdit': 'Cancel the schedule and edit',
  'outbox.unscheduled': 'The schedule is cancelled; the message is back in editing',
  'outbox.open': 'Open the Outbox',
  'outbox.sendFailed': 'Sending failed: {{error}}. The message stays in the Outbox, to send again or take back to editing.',
  'outbox.unknownWarning': 'The last attempt ended without knowing whether it was delivered; sending again may deliver it twice.',
  'drafts.open': 'Edit',
  'accounts.title': 'Mail accounts',
  'accounts.empty': 'No accounts yet. Add a mail account to start syncing.',
  'accounts.add': 'Add account',
  'accounts.email': 'Email address',
  'accounts.label': 'Name',
  'accounts.password': 'Password (or app password)',
  'accounts.passwordKeep': 'Leave empty to keep the stored password',
  'accounts.imapServer': 'IMAP server',
  'accounts.imapPort': 'IMAP port',
  'accounts.smtpServer': 'SMTP server',
  'accounts.smtpPort': 'SMTP port',
  'accounts.smtpSecurity': 'SMTP security',
  'accounts.retention': 'Keep days (0 = forever)',
  'accounts.notify': 'New-mail notifications',
  'accounts.enabled': 'Enabled',
  'accounts.probe': 'Test the IMAP login before saving',
  'accounts.detect': 'Detect servers',
  'accounts.detected': 'Detected: {{provider}}',
  'accounts.notDetected': 'Provider not recognised; enter the servers by hand',
  'accounts.advanced': 'Advanced settings',
  'accounts.save': 'Save',
  'accounts.cancel': 'Cancel',
  'accounts.edit': 'Edit',
  'accounts.remove': 'Remove',
  'accounts.passwordSet': 'Password set',
  'accounts.passwordMissing': 'No password',
  'accounts.removeTitle': 'Remove account {{email}}',
  'accounts.removeKeep': 'Removes the account and its password from the registry; its archived mail stays and can still be read under this account.',
  'accounts.removePurge': 'Also deletes all archived mail and files of this account for good. This cannot be undone.',
  'accounts.purge': 'Also delete archived mail',
  'accounts.removed': 'Account removed',
  'accounts.saved': 'Account saved',
  'sync.title': 'Sync',
  'sync.running': 'Syncing {{account}} {{mailbox}}',
  'sync.progress': '{{done}}/{{total}} {{total|mailbox|mailboxes}}, {{fetched}} {{fetched|message|messages}} fetched',
  'sync.done': 'Sync finished: {{fetched}} {{fetched|message|messages}} fetched',
  'sync.failed': 'Sync failed: {{error}}',
  'sync.leftOut': 'Not stored: {{list}}',
  'sync.listJoin': ', ',
  'sync.skippedBlocked': '{{count}} from blocked senders',
  'sync.skippedOversized': '{{count}} over the size limit',
  'sync.skippedExpired': '{{count}} older than the retention period',
  'sync.unreadablePassed': '{{count}} {{count|message|messages}} the server listed but never returned {{count|was|were}} passed',
  'confirm.ok': 'Confirm',
  'confirm.cancel': 'Cancel',
  'placeholder.soon': 'This page arrives once the service offers it.',
  'help.title': 'Keyboard shortcuts',
  'help.nextPrev': 'j / k: next / previous message',
  'help.open': 'Enter: open the selected message',
  'help.search': '/: search',
  'help.compose': 'c: compose',
  'help.reply': 'r: reply; a: reply all; f: forward',
  'help.star': 's: star; u: read/unread; #: hide',
  'help.escape': 'Esc: close a dialog or the composer',
  'help.sidebar': '[: toggle the sidebar',
  'lang.switch': '中文',
  'logout': 'Sign out',
  'login.signedOut': 'You are signed out',
  'login.again': 'Sign in again',
  'error.generic': 'Failed: {{message}}',
  'error.network': 'Network error; the local service may have stopped',
  'auth.unauthorized': 'Not signed in, or the session has ended',
  'auth.csrfInvalid': 'Security check failed; reload the page and try again',
  'auth.dangerousDisabled': 'Dangerous operations are not enabled for API tokens',
  'auth.loginInvalid': 'Invalid sign-in credential',
  'auth.tooManyAttempts': 'Too many sign-in attempts; try again later',
  'security.confirmRequired': 'The operation was not confirmed',
  'security.originNotAllowed': 'Request origin not allowed',
  'request.contentLengthRequired': 'The request lacks its length',
  'request.contentLengthInvalid': 'The request length is invalid',
  'request.tooLarge': 'Request body above the limit ({{limit}} bytes)',
  'archive.writerLocked': 'The archive is in use by another brevant process',
  'archive.replaced': 'The archive was restored; reload and repeat the operation',
  'account.unknown': 'Unknown account: {{account}}',
  'account.alreadyExists': 'This mail account already exists',
  'account.passwordRequired': 'Enter the mail password (or an app password)',
  'account.imapDetectFailed': 'The incoming server of this address could not be detected; enter the IMAP server under advanced settings',
  'imap.probeFailed': 'IMAP login test failed: check the password, server and port (submit again without the test to skip it)',
  'account.notFound': 'Account not found',
  'account.registryError': 'accounts.yaml cannot be read, and no account change is saved until it is mended: {{reason}}',
  'account.entryDamaged': 'The {{field}} on line {{line}} of this account is wrong: give its right value with the change',
  'account.passwordMissing': 'This account has no password yet; give one with the change',
  'account.emailInvalid': 'The email address is not valid',
  'sync.startFailed': 'Cannot start the sync: {{message}}',
  'sync.jobNotFound': 'Sync job not found',
  'thread.transientMailboxUnsupported': 'Drafts, trash and junk are not grouped into conversations; use the flat view',
  'pagination.cursorInvalid': 'Invalid page cursor',
  'message.notFound': 'Message not found',
  'message.gone': 'This mail is no longer in the archive',
  'msg.outOfScope': 'The open mail does not belong to {{account}}, so it was closed.',
  'message.noHtmlBody': 'This message has no HTML body',
  'message.stateFieldRequired': 'At least one state field is needed',
  'message.invalidContact': 'The contact must be a complete address',
  'message.invalidDomain': 'Invalid mail domain',
  'mailGroup.notFound': 'Mail group not found',
  'integrity.blobVerifyFailed': 'The stored message failed its integrity check',
  'attachment.notFound': 'Attachment not found',
  'remoteMove.accountRequired': 'The message is in several accounts; choose one',
  'remoteMove.failed': 'Move failed: {{message}}',
  'remoteMove.operationNotFound': 'Remote operation not found',
  'draft.notFound': 'Draft not found',
  'draft.accountNotConfigured': 'No mail account is configured',
  'draft.accountPasswordMissing': 'Account {{account}} has no password',
  'draft.bodyHtmlInvalid': 'Invalid message body: {{reason}}',
  'draft.createFailed': 'Cannot create the draft: {{message}}',
  'draft.updateFailed': 'Cannot save the draft: {{message}}',
  'draft.deleteFailed': 'Cannot delete the draft: {{message}}',
  'draft.unfreezeFailed': 'Cannot return the draft to editing: {{message}}',
  'draft.sendFailed': 'Cannot send: {{message}}',
  'attachment.smtpTooLarge': 'The message is larger than the server accepts',
  'signature.registryError': 'The signature file is damaged: {{reason}}',
  'signature.invalid': 'Invalid signature: {{reason}}',
  'signature.notFound': 'Signature not found',
};

const catalogues: Record<Lang, Catalogue> = { zh, en };

/**
 * Adds one view's texts to the catalogues. Each view keeps its own texts
 * beside its code and registers them when its module loads, before the page
 * renders; a key already defined elsewhere is a programming error.
 */
export function addTexts(more: { zh: Catalogue; en: Catalogue }): void {
  for (const lang of ['zh', 'en'] as const) {
    for (const [key, text] of Object.entries(more[lang])) {
      if (Object.prototype.hasOwnProperty.call(catalogues[lang], key)) {
        throw new Error(`text ${key} defined twice`);
      }
      catalogues[lang][key] = text;
    }
  }
}

let current: Lang = 'zh';
const listeners = new Set<() => void>();

/**
 * The user's saved choice; on first open the first of the browser's
 * languages that we have (Chinese in any region or script, or English);
 * Chinese when the browser prefers neither.
 */
export function initialLang(): Lang {
  try {
    const saved = localStorage.getItem('brevant.lang');
    if (saved === 'zh' || saved === 'en') return saved;
  } catch {
    /* storage may be disabled */
  }
  const wanted = navigator.languages?.length ? navigator.languages : [navigator.language];
  for (const tag of wanted) {
    const primary = (tag ?? '').toLowerCase().split(/[-_]/)[0];
    if (primary === 'zh' || primary === 'en') return primary;
  }
  return 'zh';
}

/** Shows the page in `lang`; `remember` is false for the language found on opening, which is no choice of the user's. */
export function setLang(lang: Lang, remember = true): void {
  current = lang;
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  try {
    if (remember) localStorage.setItem('brevant.lang', lang);
  } catch {
    /* storage may be disabled */
  }
  for (const l of listeners) l();
}

export function getLang(): Lang {
  return current;
}

export function onLangChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/**
 * Fills {{name}} with a parameter, and {{name|one|other}} with the word for
 * that number (English: "1 message", "2 messages"; counts may come written
 * with thousands separators). Chinese texts need no plural forms.
 */
export function fill(template: string, params: Record<string, unknown> = {}): string {
  return template.replace(/\{\{\s*([A-Za-z0-9_]+)\s*(?:\|([^|}]*)\|([^|}]*))?\}\}/g, (whole, name: string, one?: string, other?: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const value = params[name];
    if (one === undefined) return String(value);
    return Number(String(value).replace(/,/g, '')) === 1 ? one : (other ?? '');
  });
}

export function t(key: string, params?: Record<string, unknown>): string {
  const text = catalogues[current][key] ?? catalogues.zh[key] ?? key;
  return fill(text, params);
}

export function hasText(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(catalogues[current], key);
}

// The service's known phrases in the page's language (service_texts.ts sets it once loaded).
let serviceWords: (text: string) => string = (text) => text;
export function setServiceTexts(fn: (text: string) => string): void {
  serviceWords = fn;
}

/** A text the service wrote, in the page's language where the page knows it. */
export function fromService(text: string): string {
  return serviceWords(text);
}

/** The text to show for a failure: ours for a known code, else the service's message. */
export function errorText(err: unknown): string {
  if (err instanceof ApiError) {
    // The service's own texts (its message, a reason it passes on) say what
    // happened in its words; those the page knows are given in its language.
    const params: Record<string, unknown> = { message: fromService(err.message) };
    for (const [k, v] of Object.entries(err.params)) params[k] = typeof v === 'string' ? fromService(v) : v;
    if (hasText(err.code)) return t(err.code, params);
    return params.message as string;
  }
  if (err instanceof TypeError) return t('error.network');
  if (err instanceof Error) return t('error.generic', { message: err.message });
  return String(err);
}
