// The narrow-screen frame (phones, a narrow window): a bar with the menu
// button that slides the sidebar in, and the view's name. On wide screens
// the bar is not shown; the layout itself lives in styles/fit.css.

import { addTexts, t } from '../i18n';
import '../styles/fit.css';

addTexts({
  zh: {
    'fit.menu': '菜单',
    'fit.back': '← 返回列表',
  },
  en: {
    'fit.menu': 'Menu',
    'fit.back': '← Back to list',
  },
});

export function NarrowBar({ title, open, onToggle }: { title: string; open: boolean; onToggle: () => void }) {
  return (
    <div class="narrow-bar">
      <button
        type="button"
        class="menu-button"
        aria-controls="sidebar"
        aria-expanded={open}
        onClick={onToggle}
        data-testid="menu"
      >
        <span aria-hidden="true">☰</span> {t('fit.menu')}
      </button>
      <span class="narrow-title">{title}</span>
    </div>
  );
}
