// The seam to the desktop shell. Inside the desktop window the page posts
// bridge calls to the shell's script-message handler "brevant" as
// {method, args}; calls return nothing and every answer arrives as a
// "brevant-bridge-result" event matched by requestId. In a plain browser
// there is no handler and every call is a no-op that reports false.

import type { Lang } from './i18n';

interface MessageHandler {
  postMessage(message: unknown): void;
}

function handler(): MessageHandler | null {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> } };
  return w.webkit?.messageHandlers?.brevant ?? null;
}

export function hasBridge(): boolean {
  return handler() !== null;
}

/** Posts one bridge call; false when the page runs without the shell. */
export function callBridge(method: string, args: Record<string, unknown> = {}): boolean {
  const h = handler();
  if (!h) return false;
  try {
    h.postMessage({ method, args });
    return true;
  } catch {
    return false;
  }
}

export interface BridgeResult {
  requestId: string;
  event: string;
  [key: string]: unknown;
}

let counter = 0;
export function newRequestId(): string {
  counter += 1;
  return `r${Date.now().toString(36)}-${counter}`;
}

/**
 * Calls a bridge method that answers with result events and gathers them until
 * one of the final events arrives. Without the shell it resolves null.
 */
export function callWithResult(
  method: string,
  args: Record<string, unknown>,
  finalEvents: string[],
  onEvent?: (r: BridgeResult) => void,
): Promise<BridgeResult | null> {
  const requestId = newRequestId();
  return new Promise((resolve) => {
    const listener = (e: Event) => {
      const detail = (e as CustomEvent).detail as BridgeResult | undefined;
      if (!detail || detail.requestId !== requestId) return;
      onEvent?.(detail);
      if (finalEvents.includes(detail.event)) {
        window.removeEventListener('brevant-bridge-result', listener);
        resolve(detail);
      }
    };
    window.addEventListener('brevant-bridge-result', listener);
    if (!callBridge(method, { request_id: requestId, ...args })) {
      window.removeEventListener('brevant-bridge-result', listener);
      resolve(null);
    }
  });
}

// Labels of the native menu, pushed when the language pack is ready and on
// every language change.
const MENU_LABELS: Record<Lang, Record<string, string>> = {
  zh: {
    'menu.app.about': '关于 {{app}}',
    'menu.app.settings': '设置…',
    'menu.app.openDataDir': '打开数据目录',
    'menu.app.openLogFile': '打开日志文件',
    'menu.app.openInBrowser': '在浏览器中打开',
    'menu.app.services': '服务',
    'menu.app.hide': '隐藏 {{app}}',
    'menu.app.hideOthers': '隐藏其他',
    'menu.app.showAll': '显示全部',
    'menu.app.quit': '退出 {{app}}',
    'menu.file': '文件',
    'menu.file.newMessage': '新邮件',
    'menu.file.syncNow': '立即同步',
    'menu.edit': '编辑',
    'menu.edit.cut': '剪切',
    'menu.edit.copy': '拷贝',
    'menu.edit.paste': '粘贴',
    'menu.edit.selectAll': '全选',
    'menu.view': '显示',
    'menu.view.toggleSidebar': '切换侧边栏',
    'menu.view.enterFullscreen': '进入全屏',
    'menu.go': '前往',
    'menu.go.inbox': '收件箱',
    'menu.go.sent': '已发送',
    'menu.go.drafts': '草稿箱',
    'menu.go.allMail': '全部邮件',
    'menu.go.junk': '垃圾箱',
    'menu.go.hidden': '已隐藏',
    'menu.go.contacts': '通讯录',
    'menu.go.storage': '存储与备份',
    'menu.window': '窗口',
    'menu.window.minimize': '最小化',
    'menu.window.zoom': '缩放',
    'menu.help': '帮助',
    'menu.help.shortcuts': '快捷键',
    'menu.help.website': '官网',
  },
  en: {
    'menu.app.about': 'About {{app}}',
    'menu.app.settings': 'Settings…',
    'menu.app.openDataDir': 'Open Data Folder',
    'menu.app.openLogFile': 'Open Log File',
    'menu.app.openInBrowser': 'Open in Browser',
    'menu.app.services': 'Services',
    'menu.app.hide': 'Hide {{app}}',
    'menu.app.hideOthers': 'Hide Others',
    'menu.app.showAll': 'Show All',
    'menu.app.quit': 'Quit {{app}}',
    'menu.file': 'File',
    'menu.file.newMessage': 'New Message',
    'menu.file.syncNow': 'Sync Now',
    'menu.edit': 'Edit',
    'menu.edit.cut': 'Cut',
    'menu.edit.copy': 'Copy',
    'menu.edit.paste': 'Paste',
    'menu.edit.selectAll': 'Select All',
    'menu.view': 'View',
    'menu.view.toggleSidebar': 'Toggle Sidebar',
    'menu.view.enterFullscreen': 'Enter Full Screen',
    'menu.go': 'Go',
    'menu.go.inbox': 'Inbox',
    'menu.go.sent': 'Sent',
    'menu.go.drafts': 'Drafts',
    'menu.go.allMail': 'All Mail',
    'menu.go.junk': 'Junk',
    'menu.go.hidden': 'Hidden',
    'menu.go.contacts': 'Contacts',
    'menu.go.storage': 'Storage & Backups',
    'menu.window': 'Window',
    'menu.window.minimize': 'Minimize',
    'menu.window.zoom': 'Zoom',
    'menu.help': 'Help',
    'menu.help.shortcuts': 'Shortcuts',
    'menu.help.website': 'Website',
  },
};

export function pushMenuLabels(lang: Lang): boolean {
  return callBridge('apply_menu_labels', { lang, labels: MENU_LABELS[lang] });
}

export function menuLabelKeys(): string[] {
  return Object.keys(MENU_LABELS.zh);
}

/** The desktop window's frameless form: the top strip drags the window. */
export function isFrameApp(): boolean {
  return new URLSearchParams(window.location.search).get('frame') === 'app';
}

const TITLE_BAR_PX = 28;
const INTERACTIVE = 'a,button,input,select,textarea,label,[role="button"],[contenteditable="true"],iframe';

export function installWindowDrag(): void {
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.clientY >= TITLE_BAR_PX) return;
    const target = e.target as Element | null;
    if (target && target.closest(INTERACTIVE)) return;
    callBridge('begin_window_drag');
  });
}
