// Mail groups take the mail they match out of the Inbox (it stays in All mail
// and in the group). The inbox says so: one line naming each group that holds
// mail from it, with how much, linking to the group.

import { useEffect, useState } from 'preact/hooks';
import { get } from '../api';
import { addTexts, t } from '../i18n';
import { hashFor } from '../router';
import type { MailGroup, Page } from '../types';
import { GroupIcon } from '../icons';

addTexts({
  zh: {
    'claims.line': '邮件组收走了收件箱中与其条件相符的邮件，这些邮件不在这里显示（仍在“全部邮件”和该邮件组中）：',
    'claims.group': '{{name}}（{{count}} 封）',
  },
  en: {
    'claims.line': 'Mail groups hold the Inbox mail that matches them; it is not shown here (it stays in All Mail and in the group):',
    'claims.group': '{{name}} ({{count}} {{count|message|messages}})',
  },
});

interface Claim {
  id: string;
  name: string;
  icon: string | null;
  count: number;
}

/** Inbox messages each user group holds (its list within the inbox); groups holding none are left out. */
async function claims(account: string | null): Promise<Claim[]> {
  const groups = (await get<{ items: MailGroup[] }>('/api/v2/mail-groups', { account: account ?? undefined })).items.filter(
    (g) => !g.built_in && g.message_count > 0,
  );
  const counted = await Promise.all(
    groups.map(async (g) => {
      const page = await get<Page<unknown>>('/api/v2/messages', { group: g.id, mailbox_role: 'inbox', account: account ?? undefined, limit: 1 });
      return { id: g.id, name: g.name, icon: g.icon, count: page.total };
    }),
  );
  return counted.filter((c) => c.count > 0);
}

export function GroupClaims({ account, version }: { account: string | null; version: number }) {
  const [found, setFound] = useState<Claim[] | null>(null);
  useEffect(() => {
    let live = true;
    // After the inbox's own first page, which must not wait for these counts.
    const h = window.setTimeout(() => {
      claims(account)
        .then((c) => live && setFound(c))
        .catch(() => live && setFound(null));
    }, 300);
    return () => {
      live = false;
      window.clearTimeout(h);
    };
  }, [account, version]);
  if (!found || found.length === 0) return null;
  return (
    <div class="notice claims" role="note" data-testid="group-claims">
      <span>{t('claims.line')}</span>{' '}
      {found.map((c, i) => (
        <span key={c.id}>
          {i > 0 && ', '}
          <a href={hashFor('groups', null, null, c.id)} data-testid="group-claim" data-id={c.id}>
            <GroupIcon icon={c.icon} />
            {t('claims.group', { name: c.name, count: c.count })}
          </a>
        </span>
      ))}
    </div>
  );
}
