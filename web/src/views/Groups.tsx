// Mail groups: the user's saved filters with their counts (the built-in
// "unread" and "starred" groups listed first, read-only), created, changed,
// deleted and reordered here; a group's layered AI summary; and its chat
// (GroupChat). The service validates every rule and answers refusals by
// code; the editor shows them as they come and never loses what was typed.
// The selected group is in the hash ("#/groups?item=<id>").

import { useEffect, useState } from 'preact/hooks';
import { del, get, patch, post, request } from '../api';
import { addTexts, errorText, t } from '../i18n';
import { addrList, longDate, shortDate, subjectText } from '../format';
import { hashFor } from '../router';
import type { GroupBlock, GroupCondition, GroupEntry, GroupSummary, MailGroup, MessageSummary, Page } from '../types';
import { askConfirm, notify } from './Dialog';
import { GroupChat, staleText } from './GroupChat';
import { GROUP_ICONS, GroupIcon, Icon } from '../icons';

export { GroupIcon };
import '../styles/people.css';

/** Fields and the operators each accepts, as the service defines them. */
export const FIELD_OPERATORS: Record<string, string[]> = {
  sender: ['contains', 'not_contains'],
  recipient: ['contains', 'not_contains'],
  subject: ['contains', 'not_contains', 'equals', 'not_equals'],
  keyword: ['contains', 'not_contains'],
  contact: ['contains', 'not_contains'],
  sender_domain: ['contains', 'not_contains', 'contains_subdomains', 'not_contains_subdomains'],
  category: ['contains', 'not_contains'],
  date: ['within_last', 'before', 'after'],
  starred: ['is', 'is_not'],
  attachment: ['is', 'is_not'],
  read: ['is', 'is_not'],
};
const NO_VALUES = new Set(['starred', 'attachment', 'read']);
const MAX_PATTERNS = 8;
// The built-in groups' names come from the service in Chinese; ours follow the page's language.
const BUILT_IN_NAMES: Record<string, string> = { unread: 'nav.unread', starred: 'nav.starred' };

/** A group's name as the page shows it. */
export function groupName(g: Pick<MailGroup, 'id' | 'name' | 'built_in'>): string {
  const key = g.built_in ? BUILT_IN_NAMES[g.id] : undefined;
  return key ? t(key) : g.name;
}
const MAX_ENTRIES = 20;

addTexts({
  zh: {
    'groups.new': '新建邮件组',
    'groups.empty': '还没有邮件组。邮件组是保存下来的筛选条件，可以总结和对话。',
    'groups.select': '选择一个邮件组',
    'groups.builtIn': '内置',
    'groups.counts': '{{count}} 封 · {{unread}} 封未读',
    'groups.up': '上移',
    'groups.down': '下移',
    'groups.edit': '编辑',
    'groups.delete': '删除',
    'groups.deleteTitle': '删除邮件组“{{name}}”',
    'groups.deleteBody': '只删除这个筛选条件和它当前的对话，邮件本身不受影响。',
    'groups.deleted': '已删除邮件组',
    'groups.saved': '已保存',
    'groups.tabSummary': '总结',
    'groups.tabChat': '对话',
    'groups.tabMail': '邮件',
    'groups.mailTotal': '共 {{total}} 封，显示最新 {{shown}} 封',
    'groups.name': '名称',
    'groups.icon': '图标',
    'groups.iconName.filter': '筛选',
    'groups.iconName.star': '星标',
    'groups.iconName.bookmark': '书签',
    'groups.iconName.tag': '标签',
    'groups.iconName.flag': '旗帜',
    'groups.iconName.target': '目标',
    'groups.iconName.briefcase': '公文包',
    'groups.iconName.building': '大楼',
    'groups.iconName.users': '多人',
    'groups.iconName.user': '个人',
    'groups.iconName.scale': '天平',
    'groups.iconName.file-text': '文档',
    'groups.iconName.receipt': '收据',
    'groups.iconName.graduation-cap': '学位帽',
    'groups.iconName.calendar': '日历',
    'groups.iconName.phone': '电话',
    'groups.iconName.home': '家',
    'groups.iconName.heart': '心形',
    'groups.iconName.plane': '飞机',
    'groups.iconName.shopping-bag': '购物袋',
    'groups.iconName.gift': '礼物',
    'groups.iconName.coffee': '咖啡',
    'groups.iconName.camera': '相机',
    'groups.iconName.newspaper': '报纸',
    'groups.iconName.megaphone': '喇叭',
    'groups.iconName.mail': '信封',
    'groups.iconName.message-square': '消息',
    'groups.iconName.bell': '铃铛',
    'groups.iconName.clock': '时钟',
    'groups.iconName.book': '书',
    'groups.match': '满足',
    'groups.ruleField': '条件字段',
    'groups.ruleOperator': '匹配方式',
    'groups.blockMatch': '这组条件满足',
    'groups.matchAll': '全部条件',
    'groups.matchAny': '任一条件',
    'groups.addRule': '添加条件',
    'groups.addBlock': '添加条件组',
    'groups.addValue': '添加值',
    'groups.remove': '移除',
    'groups.block': '条件组：满足',
    'groups.save': '保存',
    'groups.countsWhat.unread': '收件箱中的全部未读邮件，含邮件组收走的',
    'groups.countsWhat.starred': '加了星标的邮件，不含已隐藏的',
    'groups.countsWhere': '计入各文件夹中符合条件的邮件（不含已隐藏的，以及只在垃圾邮件、已删除、草稿中的）',
    'groups.claimNote': '保存后，收件箱中与这些条件相符的邮件会归到这个邮件组，不再显示在收件箱里；它们仍在“全部邮件”中，也不会再为它们弹出新邮件通知。',
    'groups.cancel': '取消',
    'groups.valueHint': '值',
    'groups.daysHint': '天数',
    'groups.rulesNone': '没有条件',
    'groups.or': '或',
    'groups.field.sender': '发件人',
    'groups.field.recipient': '收件人',
    'groups.field.subject': '主题',
    'groups.field.keyword': '关键词',
    'groups.field.contact': '联系人',
    'groups.field.sender_domain': '发件域名',
    'groups.field.category': '分类',
    'groups.field.date': '日期',
    'groups.field.starred': '已加星标',
    'groups.field.attachment': '有附件',
    'groups.field.read': '已读',
    'groups.op.contains': '包含',
    'groups.op.not_contains': '不包含',
    'groups.op.equals': '等于',
    'groups.op.not_equals': '不等于',
    'groups.op.contains_subdomains': '包含（含子域名）',
    'groups.op.not_contains_subdomains': '不包含（含子域名）',
    'groups.op.within_last': '最近几天内',
    'groups.op.before': '早于',
    'groups.op.after': '晚于',
    'groups.op.is': '是',
    'groups.op.is_not': '不是',
    'groups.summary': 'AI 总结',
    'groups.summaryNone': '还没有这个邮件组的总结。',
    'groups.summaryMake': '生成总结',
    'groups.summaryRedo': '重新生成',
    'groups.summaryUpdate': '更新总结',
    'groups.summaryBusy': '正在分批阅读邮件并归并…',
    'groups.summaryMeta': '覆盖 {{covered}} / {{total}} 封 · {{threads}} 个会话 · {{model}} · {{at}}',
    'groups.summaryTruncated': '邮件较多，只总结了最近的部分',
    'groups.stale.definition_changed': '筛选条件已修改，这是修改前的总结。',
    'groups.stale.model_changed': '模型已更换，这是旧模型的总结。',
    'groups.stale.new_mail': '总结之后又有 {{count}} 封新邮件。',
    'groups.stale.new_mail_unknown': '总结之后又有新邮件。',
    'groups.stale.dependency_changed': '所依据的邮件或会话分析已变化。',
    'groupSummary.empty': '没有符合该邮件组条件的邮件，无法总结',
    'groupSummary.analysisFailed': '{{message}}',
  },
  en: {
    'groups.new': 'New group',
    'groups.empty': 'No mail groups yet. A group is a saved filter you can summarise and chat with.',
    'groups.select': 'Select a mail group',
    'groups.builtIn': 'Built in',
    'groups.counts': '{{count}} {{count|message|messages}} · {{unread}} unread',
    'groups.up': 'Move up',
    'groups.down': 'Move down',
    'groups.edit': 'Edit',
    'groups.delete': 'Delete',
    'groups.deleteTitle': 'Delete the group “{{name}}”',
    'groups.deleteBody': 'Only the filter and its current chat are deleted; the mail itself stays.',
    'groups.deleted': 'Group deleted',
    'groups.saved': 'Saved',
    'groups.tabSummary': 'Summary',
    'groups.tabChat': 'Chat',
    'groups.tabMail': 'Mail',
    'groups.mailTotal': '{{total}} {{total|message|messages}}, the newest {{shown}} shown',
    'groups.name': 'Name',
    'groups.icon': 'Icon',
    'groups.iconName.filter': 'Filter',
    'groups.iconName.star': 'Star',
    'groups.iconName.bookmark': 'Bookmark',
    'groups.iconName.tag': 'Tag',
    'groups.iconName.flag': 'Flag',
    'groups.iconName.target': 'Target',
    'groups.iconName.briefcase': 'Briefcase',
    'groups.iconName.building': 'Building',
    'groups.iconName.users': 'People',
    'groups.iconName.user': 'Person',
    'groups.iconName.scale': 'Scales',
    'groups.iconName.file-text': 'Document',
    'groups.iconName.receipt': 'Receipt',
    'groups.iconName.graduation-cap': 'Graduation cap',
    'groups.iconName.calendar': 'Calendar',
    'groups.iconName.phone': 'Phone',
    'groups.iconName.home': 'Home',
    'groups.iconName.heart': 'Heart',
    'groups.iconName.plane': 'Plane',
    'groups.iconName.shopping-bag': 'Shopping bag',
    'groups.iconName.gift': 'Gift',
    'groups.iconName.coffee': 'Coffee',
    'groups.iconName.camera': 'Camera',
    'groups.iconName.newspaper': 'Newspaper',
    'groups.iconName.megaphone': 'Megaphone',
    'groups.iconName.mail': 'Envelope',
    'groups.iconName.message-square': 'Message',
    'groups.iconName.bell': 'Bell',
    'groups.iconName.clock': 'Clock',
    'groups.iconName.book': 'Book',
    'groups.match': 'Match',
    'groups.ruleField': 'Field',
    'groups.ruleOperator': 'How it matches',
    'groups.blockMatch': 'This block matches',
    'groups.matchAll': 'all conditions',
    'groups.matchAny': 'any condition',
    'groups.addRule': 'Add condition',
    'groups.addBlock': 'Add condition block',
    'groups.addValue': 'Add value',
    'groups.remove': 'Remove',
    'groups.block': 'Block: match',
    'groups.save': 'Save',
    'groups.countsWhat.unread': 'Every unread message of the Inbox, mail held by groups included',
    'groups.countsWhat.starred': 'Starred mail, hidden mail left out',
    'groups.countsWhere': 'counting matching mail of every folder (not hidden mail, nor mail only in Junk, Trash or Drafts)',
    'groups.claimNote': 'Once saved, Inbox mail that matches these conditions is held by this group and no longer shown in the Inbox; it stays in All Mail, and no new-mail notice is shown for it.',
    'groups.cancel': 'Cancel',
    'groups.valueHint': 'value',
    'groups.daysHint': 'days',
    'groups.rulesNone': 'No conditions',
    'groups.or': 'or',
    'groups.field.sender': 'Sender',
    'groups.field.recipient': 'Recipient',
    'groups.field.subject': 'Subject',
    'groups.field.keyword': 'Keyword',
    'groups.field.contact': 'Contact',
    'groups.field.sender_domain': 'Sender domain',
    'groups.field.category': 'Category',
    'groups.field.date': 'Date',
    'groups.field.starred': 'Starred',
    'groups.field.attachment': 'Has attachment',
    'groups.field.read': 'Read',
    'groups.op.contains': 'contains',
    'groups.op.not_contains': 'does not contain',
    'groups.op.equals': 'equals',
    'groups.op.not_equals': 'does not equal',
    'groups.op.contains_subdomains': 'contains (with subdomains)',
    'groups.op.not_contains_subdomains': 'does not contain (with subdomains)',
    'groups.op.within_last': 'within the last days',
    'groups.op.before': 'before',
    'groups.op.after': 'after',
    'groups.op.is': 'is',
    'groups.op.is_not': 'is not',
    'groups.summary': 'AI summary',
    'groups.summaryNone': 'This group has no summary yet.',
    'groups.summaryMake': 'Summarise',
    'groups.summaryRedo': 'Summarise again',
    'groups.summaryUpdate': 'Update summary',
    'groups.summaryBusy': 'Reading the mail in batches and merging…',
    'groups.summaryMeta': 'Covers {{covered}} / {{total}} {{total|message|messages}} · {{threads}} {{threads|conversation|conversations}} · {{model}} · {{at}}',
    'groups.summaryTruncated': 'Many messages: only the latest were summarised',
    'groups.stale.definition_changed': 'The filter changed; this summary is from before.',
    'groups.stale.model_changed': 'The model changed; this summary is from the old one.',
    'groups.stale.new_mail': '{{count}} new messages since this summary.',
    'groups.stale.new_mail_unknown': 'New mail arrived since this summary.',
    'groups.stale.dependency_changed': 'The mail or conversation analyses it drew on changed.',
    'groupSummary.empty': 'No mail matches this group; nothing to summarise',
    'groupSummary.analysisFailed': 'The AI run failed: {{message}}',
  },
});


function isBlock(e: GroupEntry): e is GroupBlock {
  return (e as GroupBlock).rules !== undefined && (e as GroupCondition).field === undefined;
}

export function describeCondition(c: GroupCondition): string {
  const head = `${t(`groups.field.${c.field}`)} ${t(`groups.op.${c.operator}`)}`;
  return c.patterns.length ? `${head} ${c.patterns.join(` ${t('groups.or')} `)}` : head;
}

function RulesView({ group }: { group: MailGroup }) {
  if (group.rules.length === 0) return <p class="muted">{t('groups.rulesNone')}</p>;
  return (
    <div class="group-rules" data-testid="group-rules">
      <span class="muted">
        {t('groups.match')} {group.match === 'any' ? t('groups.matchAny') : t('groups.matchAll')}
      </span>
      <ul class="plain">
        {group.rules.map((e, i) =>
          isBlock(e) ? (
            <li key={i}>
              {t('groups.block')} {e.match === 'any' ? t('groups.matchAny') : t('groups.matchAll')}
              <ul class="plain">
                {e.rules.map((c, j) => (
                  <li key={j}>{describeCondition(c)}</li>
                ))}
              </ul>
            </li>
          ) : (
            <li key={i}>{describeCondition(e)}</li>
          ),
        )}
      </ul>
    </div>
  );
}

export function Groups({ account, selected, version }: { account: string | null; selected: string | null; version: number }) {
  const [items, setItems] = useState<MailGroup[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<MailGroup | 'new' | null>(null);
  const [reload, setReload] = useState(0);
  const scope = account ?? undefined;

  useEffect(() => {
    const ctl = new AbortController();
    get<{ items: MailGroup[] }>('/api/v2/mail-groups', { account: scope }, ctl.signal)
      .then((d) => {
        setItems(d.items);
        setError(null);
      })
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [account, version, reload]);

  const builtIn = (items ?? []).filter((g) => g.built_in);
  const user = (items ?? []).filter((g) => !g.built_in);
  const current = user.find((g) => g.id === selected) ?? null;
  const select = (id: string | null) => {
    window.location.hash = hashFor('groups', null, null, id);
  };

  const move = async (index: number, by: number) => {
    const order = user.map((g) => g.id);
    const [id] = order.splice(index, 1);
    order.splice(index + by, 0, id);
    try {
      const d = await request<{ items: MailGroup[] }>('PUT', '/api/v2/mail-groups/order', { body: { order }, query: { account: scope } });
      setItems(d.items);
    } catch (err) {
      notify(errorText(err), 'error');
      setReload((n) => n + 1);
    }
  };

  const remove = async (g: MailGroup) => {
    const ok = await askConfirm({ title: t('groups.deleteTitle', { name: g.name }), body: t('groups.deleteBody'), danger: true });
    if (!ok) return;
    try {
      await del(`/api/v2/mail-groups/${encodeURIComponent(g.id)}`);
      notify(t('groups.deleted'));
      if (selected === g.id) select(null);
      setReload((n) => n + 1);
    } catch (err) {
      notify(errorText(err), 'error');
    }
  };

  return (
    <section class={`people split${editing || current ? ' has-item' : ''}`} data-testid="groups">
      <div class="people-list">
        <h1 class="visually-hidden">{t('nav.groups')}</h1>
        <div class="people-tools">
          <button type="button" class="primary" onClick={() => setEditing('new')} data-testid="group-new">
            {t('groups.new')}
          </button>
        </div>
        {error !== null && <div class="error-box" data-testid="groups-error">{errorText(error)}</div>}
        <ul class="people-items">
          {builtIn.map((g) => (
            <li key={g.id}>
              <div class="people-item built-in" data-testid="group-builtin" data-id={g.id}>
                <span class="people-name">
                  {groupName(g)} <span class="tag">{t('groups.builtIn')}</span>
                </span>
                <span class="muted people-sub">{t('groups.counts', { count: g.message_count, unread: g.unread_count })}</span>
                <span class="muted people-sub" data-testid="group-counts-what">{t(`groups.countsWhat.${g.id}`)}</span>
              </div>
            </li>
          ))}
          {user.map((g, i) => (
            <li key={g.id} class="group-row">
              <button
                type="button"
                class={`people-item${g.id === selected ? ' selected' : ''}`}
                onClick={() => select(g.id)}
                data-testid="group-item"
                data-id={g.id}
              >
                <span class="people-name">
                  <GroupIcon icon={g.icon} />
                  {g.name}
                  {g.unread_count > 0 && <span class="badge">{g.unread_count}</span>}
                </span>
                <span class="muted people-sub">{t('groups.counts', { count: g.message_count, unread: g.unread_count })}</span>
              </button>
              <span class="group-order">
                <button type="button" class="link" disabled={i === 0} onClick={() => void move(i, -1)} aria-label={t('groups.up')} title={t('groups.up')} data-testid="group-up">
                  ↑
                </button>
                <button type="button" class="link" disabled={i === user.length - 1} onClick={() => void move(i, 1)} aria-label={t('groups.down')} title={t('groups.down')} data-testid="group-down">
                  ↓
                </button>
              </span>
            </li>
          ))}
          {items && user.length === 0 && <li class="empty">{t('groups.empty')}</li>}
        </ul>
      </div>
      {editing ? (
        <GroupEditor
          key={editing === 'new' ? 'new' : editing.id}
          group={editing === 'new' ? null : editing}
          onCancel={() => setEditing(null)}
          onSaved={(g) => {
            setEditing(null);
            notify(t('groups.saved'));
            setReload((n) => n + 1);
            select(g.id);
          }}
        />
      ) : current ? (
        <GroupPane key={current.id} group={current} account={account} version={version} onEdit={() => setEditing(current)} onDelete={() => void remove(current)} />
      ) : (
        <section class="reader empty-reader">
          <p class="muted">{t('groups.select')}</p>
        </section>
      )}
    </section>
  );
}

function GroupPane({ group, account, version, onEdit, onDelete }: { group: MailGroup; account: string | null; version: number; onEdit: () => void; onDelete: () => void }) {
  const [tab, setTab] = useState<'summary' | 'chat' | 'mail'>('summary');
  return (
    <section class="reader group-pane" data-testid="group-detail" data-id={group.id}>
      <a href={hashFor('groups')} class="back-button" data-testid="back">
        {t('fit.back')}
      </a>
      <header class="group-head">
        <h1 class="reader-subject">
          <GroupIcon icon={group.icon} />
          {group.name}
        </h1>
        <div class="actions">
          <button type="button" onClick={onEdit} data-testid="group-edit">
            {t('groups.edit')}
          </button>
          <button type="button" class="danger" onClick={onDelete} data-testid="group-delete">
            {t('groups.delete')}
          </button>
        </div>
      </header>
      <p class="muted" data-testid="group-counts">
        {t('groups.counts', { count: group.message_count, unread: group.unread_count })} · {t('groups.countsWhere')}
      </p>
      <RulesView group={group} />
      <div class="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'summary'} class={tab === 'summary' ? 'active' : ''} onClick={() => setTab('summary')} data-testid="group-tab-summary">
          {t('groups.tabSummary')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'chat'} class={tab === 'chat' ? 'active' : ''} onClick={() => setTab('chat')} data-testid="group-tab-chat">
          {t('groups.tabChat')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'mail'} class={tab === 'mail' ? 'active' : ''} onClick={() => setTab('mail')} data-testid="group-tab-mail">
          {t('groups.tabMail')}
        </button>
      </div>
      {tab === 'mail' && <GroupMail group={group} account={account} version={version} />}
      {/* Both stay mounted: looking at the summary does not stop an answer. */}
      <div hidden={tab !== 'summary'}>
        <Summary group={group} account={account} version={version} />
      </div>
      <div hidden={tab !== 'chat'}>
        <GroupChat groupId={group.id} account={account} onSummary={() => setTab('summary')} />
      </div>
    </section>
  );
}

const MAIL_SHOWN = 50;

function GroupMail({ group, account, version }: { group: MailGroup; account: string | null; version: number }) {
  const [page, setPage] = useState<Page<MessageSummary> | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const ctl = new AbortController();
    get<Page<MessageSummary>>('/api/v2/messages', { group: group.id, account: account ?? undefined, limit: MAIL_SHOWN }, ctl.signal)
      .then(setPage)
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [group.id, account, version]);
  if (error !== null) return <div class="error-box">{errorText(error)}</div>;
  if (!page) return null;
  return (
    <section data-testid="group-mail">
      <p class="muted">{t('groups.mailTotal', { total: page.total, shown: page.items.length })}</p>
      <ul class="thread">
        {page.items.map((m) => (
          <li key={m.id}>
            <a href={hashFor('archive', m.id, account)} class="people-mail" translate={false} data-testid="group-mail-item" data-id={m.id}>
              <span class={m.state.is_read ? '' : 'people-unread'}>{addrList(m.from)}</span>
              <span class="people-mail-subject">{subjectText(m.subject)}</span>
              <span class="muted">{shortDate(m.sent_at)}</span>
            </a>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Summary({ group, account, version }: { group: MailGroup; account: string | null; version: number }) {
  const [summary, setSummary] = useState<GroupSummary | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const path = `/api/v2/mail-groups/${encodeURIComponent(group.id)}/summary`;

  useEffect(() => {
    const ctl = new AbortController();
    setSummary(undefined);
    get<{ available: boolean; group_summary?: GroupSummary }>(path, undefined, ctl.signal)
      .then((d) => setSummary(d.available && d.group_summary ? d.group_summary : null))
      .catch((err) => {
        if (!ctl.signal.aborted) setError(err);
      });
    return () => ctl.abort();
  }, [group.id, version, group.message_count]);

  const make = async (force: boolean) => {
    setBusy(true);
    setError(null);
    try {
      const d = await post<{ available: boolean; group_summary?: GroupSummary }>(path, { force });
      setSummary(d.group_summary ?? null);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  const batches = summary?.batches ?? [];
  return (
    <section class="card ai-card" data-testid="group-summary">
      <header class="ai-head">
        <h2>{t('groups.summary')}</h2>
        {summary !== undefined && (
          <button type="button" class={summary && !summary.stale ? '' : 'primary'} disabled={busy} onClick={() => void make(summary !== null && !summary.stale)} data-testid="summary-make">
            {summary === null ? t('groups.summaryMake') : summary.stale ? t('groups.summaryUpdate') : t('groups.summaryRedo')}
          </button>
        )}
      </header>
      {/* The summary arrives after a while: told when it does, or when it fails. */}
      <div aria-live="polite">
        {busy && <p class="muted" data-testid="summary-busy">{t('groups.summaryBusy')}</p>}
        {error !== null && <div class="error-box" role="alert" data-testid="summary-error">{errorText(error)}</div>}
        {summary === null && !busy && <p class="muted">{t('groups.summaryNone')}</p>}
        {summary && (
          <div data-testid="summary-body">
            {summary.stale && (
              <div class="notice" data-testid="summary-stale">
                {staleText(summary.stale_reason, summary.new_mail_count)}
              </div>
            )}
            <p class="ai-overview">{summary.overview}</p>
            {batches.length > 0 && (
              <div class="summary-batches">
                {batches.map((b, i) => (
                  <section key={i} class="summary-batch">
                    {batches.length > 1 && (
                      <h3>
                        {b.time_label}
                        {b.overview && <span class="muted"> — {b.overview}</span>}
                      </h3>
                    )}
                    <ul class="plain">
                      {(b.items ?? []).map((item, j) => {
                        const id = b.member_ids?.[j];
                        return (
                          <li key={j}>
                            {id !== undefined ? (
                              <a href={hashFor('archive', id, account)} data-testid="summary-item">
                                {subjectText(item.subject)}
                              </a>
                            ) : (
                              <strong>{item.subject}</strong>
                            )}
                            {item.sent_at && <span class="muted"> · {item.sent_at}</span>}
                            {item.summary && <div>{item.summary}</div>}
                          </li>
                        );
                      })}
                    </ul>
                  </section>
                ))}
              </div>
            )}
            <p class="muted ai-meta">
              {t('groups.summaryMeta', {
                covered: summary.covered_count,
                total: summary.member_count,
                threads: summary.thread_count,
                model: summary.model_name,
                at: longDate(summary.created_at),
              })}
              {summary.truncated && ` · ${t('groups.summaryTruncated')}`}
            </p>
          </div>
        )}
      </div>
    </section>
  );
}

// --- the editor -------------------------------------------------------------

interface DraftRule {
  kind: 'rule';
  field: string;
  operator: string;
  patterns: string[];
}
interface DraftBlock {
  kind: 'block';
  match: 'all' | 'any';
  rules: DraftRule[];
}
type DraftEntry = DraftRule | DraftBlock;

function newRule(): DraftRule {
  return { kind: 'rule', field: 'sender', operator: 'contains', patterns: [''] };
}

function toDraft(e: GroupEntry): DraftEntry {
  if (isBlock(e)) return { kind: 'block', match: e.match, rules: e.rules.map((r) => toDraft(r) as DraftRule) };
  return { kind: 'rule', field: e.field, operator: e.operator, patterns: e.patterns.length ? [...e.patterns] : NO_VALUES.has(e.field) ? [] : [''] };
}

// Values as typed; left-over empty inputs beside real values are dropped, and
// a rule with nothing typed is sent as it is for the service to refuse.
function ruleBody(r: DraftRule): GroupCondition {
  if (NO_VALUES.has(r.field)) return { field: r.field, operator: r.operator, patterns: [] };
  const typed = r.patterns.filter((p) => p.trim() !== '');
  return { field: r.field, operator: r.operator, patterns: typed.length ? typed : r.patterns.slice(0, 1) };
}

function entryBody(e: DraftEntry): GroupEntry {
  return e.kind === 'block' ? { match: e.match, rules: e.rules.map(ruleBody) } : ruleBody(e);
}

function RuleEditor({ rule, onChange, onRemove, testid }: { rule: DraftRule; onChange: (r: DraftRule) => void; onRemove: () => void; testid: string }) {
  const operators = FIELD_OPERATORS[rule.field] ?? ['contains'];
  const setField = (field: string) => {
    const ops = FIELD_OPERATORS[field] ?? ['contains'];
    const operator = ops.includes(rule.operator) ? rule.operator : ops[0];
    const patterns = NO_VALUES.has(field) ? [] : field === 'date' ? [rule.patterns[0] ?? ''] : rule.patterns.length ? rule.patterns : [''];
    onChange({ ...rule, field, operator, patterns });
  };
  const setPattern = (i: number, v: string) => onChange({ ...rule, patterns: rule.patterns.map((p, j) => (j === i ? v : p)) });
  const valueType = rule.field === 'date' && rule.operator !== 'within_last' ? 'date' : 'text';
  return (
    <div class="rule" data-testid={testid}>
      <select value={rule.field} aria-label={t('groups.ruleField')} onChange={(e) => setField((e.currentTarget as HTMLSelectElement).value)} data-testid="rule-field">
        {Object.keys(FIELD_OPERATORS).map((f) => (
          <option key={f} value={f}>
            {t(`groups.field.${f}`)}
          </option>
        ))}
      </select>
      <select value={rule.operator} aria-label={t('groups.ruleOperator')} onChange={(e) => onChange({ ...rule, operator: (e.currentTarget as HTMLSelectElement).value })} data-testid="rule-operator">
        {operators.map((o) => (
          <option key={o} value={o}>
            {t(`groups.op.${o}`)}
          </option>
        ))}
      </select>
      {rule.patterns.map((p, i) => (
        <input
          key={i}
          type={valueType}
          value={p}
          maxLength={200}
          inputMode={rule.operator === 'within_last' ? 'numeric' : undefined}
          placeholder={rule.operator === 'within_last' ? t('groups.daysHint') : t('groups.valueHint')}
          onInput={(e) => setPattern(i, (e.currentTarget as HTMLInputElement).value)}
          data-testid="rule-value"
        />
      ))}
      {!NO_VALUES.has(rule.field) && rule.field !== 'date' && rule.patterns.length < MAX_PATTERNS && (
        <button type="button" class="link" onClick={() => onChange({ ...rule, patterns: [...rule.patterns, ''] })} data-testid="rule-add-value">
          {t('groups.addValue')}
        </button>
      )}
      <button type="button" class="link danger" onClick={onRemove} aria-label={t('groups.remove')} title={t('groups.remove')}>
        ✕
      </button>
    </div>
  );
}

function GroupEditor({ group, onCancel, onSaved }: { group: MailGroup | null; onCancel: () => void; onSaved: (g: MailGroup) => void }) {
  const [name, setName] = useState(group?.name ?? '');
  const [icon, setIcon] = useState(group?.icon ?? '');
  const [match, setMatch] = useState<'all' | 'any'>(group?.match ?? 'all');
  const [entries, setEntries] = useState<DraftEntry[]>(() => (group ? group.rules.map(toDraft) : [newRule()]));
  const [error, setError] = useState<unknown>(null);
  const [saving, setSaving] = useState(false);

  const setEntry = (i: number, e: DraftEntry | null) =>
    setEntries((list) => (e === null ? list.filter((_, j) => j !== i) : list.map((x, j) => (j === i ? e : x))));

  const save = async (ev: Event) => {
    ev.preventDefault();
    setSaving(true);
    setError(null);
    const body = { name, icon: icon === '' ? (group ? '' : null) : icon, match, rules: entries.map(entryBody) };
    try {
      const d = group
        ? await patch<{ item: MailGroup }>(`/api/v2/mail-groups/${encodeURIComponent(group.id)}`, body)
        : await post<{ item: MailGroup }>('/api/v2/mail-groups', body);
      onSaved(d.item);
    } catch (err) {
      setError(err);
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="reader">
      <form class="form group-editor" onSubmit={save} data-testid="group-editor">
        <h1 class="reader-subject">{group ? group.name : t('groups.new')}</h1>
        <label>
          <span>{t('groups.name')}</span>
          <input type="text" value={name} maxLength={60} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} data-testid="group-name" />
        </label>
        <fieldset class="icon-picker" data-testid="group-icon">
          <legend>{t('groups.icon')}</legend>
          {GROUP_ICONS.map((key) => {
            const label = t(`groups.iconName.${key}`);
            return (
              <label key={key} class="icon-choice" title={label} data-icon={key}>
                <input
                  type="radio"
                  name="group-icon"
                  value={key}
                  checked={(icon || 'filter') === key}
                  aria-label={label}
                  onChange={() => setIcon(key)}
                  data-testid="group-icon-option"
                />
                <Icon name={key} />
              </label>
            );
          })}
        </fieldset>
        <label>
          <span>{t('groups.match')}</span>
          <select value={match} onChange={(e) => setMatch((e.currentTarget as HTMLSelectElement).value as 'all' | 'any')} data-testid="group-match">
            <option value="all">{t('groups.matchAll')}</option>
            <option value="any">{t('groups.matchAny')}</option>
          </select>
        </label>
        <div class="rules">
          {entries.map((e, i) =>
            e.kind === 'rule' ? (
              <RuleEditor key={i} rule={e} testid="rule" onChange={(r) => setEntry(i, r)} onRemove={() => setEntry(i, null)} />
            ) : (
              <div key={i} class="rule-block" data-testid="rule-block">
                <div class="rule">
                  <span>{t('groups.block')}</span>
                  <select value={e.match} aria-label={t('groups.blockMatch')} onChange={(ev) => setEntry(i, { ...e, match: (ev.currentTarget as HTMLSelectElement).value as 'all' | 'any' })}>
                    <option value="all">{t('groups.matchAll')}</option>
                    <option value="any">{t('groups.matchAny')}</option>
                  </select>
                  <button type="button" class="link danger" onClick={() => setEntry(i, null)}>
                    {t('groups.remove')}
                  </button>
                </div>
                {e.rules.map((r, j) => (
                  <RuleEditor
                    key={j}
                    rule={r}
                    testid="block-rule"
                    onChange={(nr) => setEntry(i, { ...e, rules: e.rules.map((x, k) => (k === j ? nr : x)) })}
                    onRemove={() => setEntry(i, e.rules.length > 1 ? { ...e, rules: e.rules.filter((_, k) => k !== j) } : null)}
                  />
                ))}
                {e.rules.length < MAX_ENTRIES && (
                  <button type="button" class="link" onClick={() => setEntry(i, { ...e, rules: [...e.rules, newRule()] })}>
                    {t('groups.addRule')}
                  </button>
                )}
              </div>
            ),
          )}
          {entries.length < MAX_ENTRIES && (
            <div class="actions">
              <button type="button" onClick={() => setEntries((l) => [...l, newRule()])} data-testid="group-add-rule">
                {t('groups.addRule')}
              </button>
              <button type="button" onClick={() => setEntries((l) => [...l, { kind: 'block', match: 'any', rules: [newRule()] }])} data-testid="group-add-block">
                {t('groups.addBlock')}
              </button>
            </div>
          )}
        </div>
        {/* Said before saving: the group takes its mail out of the Inbox. */}
        <p class="notice" data-testid="group-claim-note">
          {t('groups.claimNote')}
        </p>
        {error !== null && <div class="error-box" data-testid="group-error">{errorText(error)}</div>}
        <div class="actions">
          <button type="submit" class="primary" disabled={saving} data-testid="group-save">
            {t('groups.save')}
          </button>
          <button type="button" onClick={onCancel}>
            {t('groups.cancel')}
          </button>
        </div>
      </form>
    </section>
  );
}
