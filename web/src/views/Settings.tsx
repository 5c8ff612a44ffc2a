// The settings page: one section per area, each kept in its own module and
// registered when that module loads, so the page lists exactly the areas the
// service serves.

import type { ComponentType } from 'preact';
import { t } from '../i18n';

export interface SettingsSection {
  id: string;
  /** Text key of the section's heading. */
  title: string;
  component: ComponentType;
  /** Lower comes first. */
  order: number;
}

const sections: SettingsSection[] = [];

export function addSettingsSection(section: SettingsSection): void {
  if (sections.some((s) => s.id === section.id)) throw new Error(`settings section ${section.id} added twice`);
  sections.push(section);
  sections.sort((a, b) => a.order - b.order);
}

export function Settings() {
  return (
    <section class="page settings" data-testid="settings">
      <header class="page-head">
        <h1>{t('nav.settings')}</h1>
      </header>
      {sections.length === 0 && <p class="empty">{t('placeholder.soon')}</p>}
      {sections.map((s) => {
        const Section = s.component;
        return (
          <section class="settings-section" key={s.id} id={`settings-${s.id}`} data-testid={`settings-${s.id}`}>
            <h2>{t(s.title)}</h2>
            <Section />
          </section>
        );
      })}
    </section>
  );
}
