// The message's classification and its correction. The categories are those
// of the rules file; without one, classification is off and no correction is
// offered. A correction is stored as the user's own result, which outranks
// the automatic ones and teaches the sender rules.

import { useEffect, useState } from 'preact/hooks';
import { post } from '../../api';
import { addTexts, hasText, t } from '../../i18n';
import type { Classification, MessageDetail } from '../../types';
import { aiErrorText, classificationInfo, useCached } from './common';
import { notify } from '../Dialog';

addTexts({
  zh: {
    'ai.category': '分类',
    'ai.unclassified': '未分类',
    'ai.match.rule': '规则',
    'ai.match.llm': '模型',
    'ai.match.user': '手动',
    'ai.match.none': '未命中',
    'ai.correct': '更正分类',
    'ai.corrected': '已将分类更正为“{{category}}”',
    'ai.classOff': '分类未启用，所以这里没有分类。分类和规则写在规则文件中：{{path}}。文件列出分类后，新邮件先按规则分类，规则不中再由模型判断；这里也可以更正分类。',
  },
  en: {
    'ai.category': 'Category',
    'ai.unclassified': 'Unclassified',
    'ai.match.rule': 'rule',
    'ai.match.llm': 'model',
    'ai.match.user': 'by you',
    'ai.match.none': 'no match',
    'ai.correct': 'Correct the category',
    'ai.corrected': 'Category corrected to “{{category}}”',
    'ai.classOff': 'Classification is off, so no category shows here. Categories and their rules live in the rules file: {{path}}. Once it lists categories, new mail is classified by the rules first and by the model where none matches, and a category can be corrected here.',
  },
});

export function ClassificationChip({ detail }: { detail: MessageDetail }) {
  const info = useCached(classificationInfo);
  const [current, setCurrent] = useState<Classification | null>(detail.classification ?? null);
  const [saving, setSaving] = useState(false);
  useEffect(() => setCurrent(detail.classification ?? null), [detail.id]);

  // Without categories nothing can be corrected; a result stored before still shows.
  if (!info || (!info.enabled && !current?.category)) return null;

  async function correct(category: string) {
    setSaving(true);
    try {
      const r = await post<{ category: string; confidence: number; match_type: string }>(
        `/api/v2/messages/${detail.id}/classification`,
        { category },
      );
      setCurrent({ category: r.category, confidence: r.confidence, match_type: r.match_type });
      notify(t('ai.corrected', { category: r.category }));
    } catch (err) {
      notify(aiErrorText(err), 'error');
      // The rules may have changed under the page.
      classificationInfo.load(true);
    } finally {
      setSaving(false);
    }
  }

  const category = current?.category ?? null;
  const how = current?.match_type ? (hasText(`ai.match.${current.match_type}`) ? t(`ai.match.${current.match_type}`) : current.match_type) : '';
  const confidence =
    current && typeof current.confidence === 'number' && current.match_type !== 'user'
      ? ` · ${Math.round(current.confidence * 100)}%`
      : '';
  return (
    <div class="ai-class" data-testid="ai-classification" data-category={category ?? ''} data-match={current?.match_type ?? ''}>
      <span class="ai-chip" title={t('ai.category')}>
        {category ?? t('ai.unclassified')}
        {how && (
          <span class="muted">
            {' '}
            ({how}
            {confidence})
          </span>
        )}
      </span>
      {info.enabled && (
      <select
        aria-label={t('ai.correct')}
        value=""
        disabled={saving}
        onChange={(e) => {
          const v = (e.currentTarget as HTMLSelectElement).value;
          (e.currentTarget as HTMLSelectElement).value = '';
          if (v) void correct(v);
        }}
        data-testid="ai-correct"
      >
        <option value="">{t('ai.correct')}…</option>
        {info.categories
          .filter((c) => c.name !== category || current?.match_type !== 'user')
          .map((c) => (
            <option key={c.name} value={c.name}>
              {c.name}
            </option>
          ))}
      </select>
      )}
    </div>
  );
}

/** Why no category shows: classification needs the rules file, named here with its place. */
export function ClassificationOff() {
  const info = useCached(classificationInfo);
  if (!info || info.enabled) return null;
  return (
    <p class="notice" data-testid="ai-classification-off">
      {t('ai.classOff', { path: info.rules_path ?? 'classification.yaml' })}
    </p>
  );
}
