// Icons drawn as inline SVG shipped with the page: a picture character would
// show as an empty box wherever no emoji font is installed (a Linux desktop,
// the desktop window's WebKitGTK). 16×16 strokes in the text's colour, so
// they follow the scheme and the control they sit in.

import type { JSX } from 'preact';

type Shape = JSX.Element;

const P = (d: string) => <path d={d} />;
const C = (cx: number, cy: number, r: number) => <circle cx={cx} cy={cy} r={r} />;
const R = (x: number, y: number, w: number, h: number, rx = 1) => <rect x={x} y={y} width={w} height={h} rx={rx} />;

const SHAPES: Record<string, Shape[]> = {
  // Marks of the message list and the reading pane.
  paperclip: [P('M10.5 4.5 5.2 9.8a1.6 1.6 0 0 0 2.3 2.3l5.6-5.6a3 3 0 0 0-4.3-4.3L3.2 7.8a4.3 4.3 0 0 0 6.1 6.1l4.2-4.2')],
  star: [P('M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6z')],
  dot: [C(8, 8, 3.2)],
  // The mail-group icons, by the service's keys.
  filter: [P('M2 3h12l-4.6 5.6V13l-2.8 1.2V8.6z')],
  bookmark: [P('M4 2h8v12l-4-3-4 3z')],
  tag: [P('M2 2h6l6 6-6 6-6-6z'), C(5.2, 5.2, 1)],
  flag: [P('M3.5 14V2'), P('M3.5 2.5h8l-1.8 3 1.8 3h-8')],
  target: [C(8, 8, 6), C(8, 8, 3.3), C(8, 8, 0.8)],
  briefcase: [R(1.8, 5, 12.4, 8.5), P('M5.8 5V3.2h4.4V5'), P('M1.8 9h12.4')],
  building: [R(3, 1.8, 10, 12.4), P('M6 5h1M9 5h1M6 8h1M9 8h1M7 14.2v-3h2v3')],
  users: [C(6, 5.3, 2.4), P('M1.5 13.5c0-2.6 2-4.3 4.5-4.3s4.5 1.7 4.5 4.3'), P('M10.5 3.3a2.3 2.3 0 0 1 0 4.4M12 9.4c1.5.5 2.5 1.9 2.5 3.8')],
  user: [C(8, 5, 2.8), P('M2.5 14c0-3 2.5-5 5.5-5s5.5 2 5.5 5')],
  scale: [P('M8 2v12M4.5 14h7M3 4.5h10'), P('M3 4.5 1.2 9a1.9 1.9 0 0 0 3.6 0z'), P('M13 4.5 11.2 9a1.9 1.9 0 0 0 3.6 0z')],
  'file-text': [P('M4 1.8h5.2L12 4.6V14.2H4z'), P('M9 1.8v3h3M6 8h4M6 10.5h4')],
  receipt: [P('M3.5 1.8h9v12.4l-1.5-1-1.5 1-1.5-1-1.5 1-1.5-1-1.5 1z'), P('M6 5.5h4M6 8h4M6 10.5h2.5')],
  'graduation-cap': [P('M1 6 8 3l7 3-7 3z'), P('M4 7.5v3.2c1.2 1.2 2.6 1.6 4 1.6s2.8-.4 4-1.6V7.5M14.5 6.2v4')],
  calendar: [R(2, 3, 12, 11), P('M2 6.5h12M5.2 1.6v2.8M10.8 1.6v2.8')],
  phone: [P('M4 1.8h2.3l1.1 3-1.6 1.2a8 8 0 0 0 4.2 4.2l1.2-1.6 3 1.1V12a2 2 0 0 1-2 2C6.9 14 2 9.1 2 3.8a2 2 0 0 1 2-2z')],
  home: [P('M1.8 7.8 8 2.5l6.2 5.3'), P('M3.6 6.5v7.5h8.8V6.5M6.6 14v-4h2.8v4')],
  heart: [P('M8 13.8S1.8 10 1.8 5.9A3.2 3.2 0 0 1 8 4.6a3.2 3.2 0 0 1 6.2 1.3C14.2 10 8 13.8 8 13.8z')],
  plane: [P('M14.5 1.5 1.5 7l5 2 2 5z'), P('M14.5 1.5 6.5 9')],
  'shopping-bag': [P('M2.8 5h10.4l-.8 9.2H3.6z'), P('M5.5 6.5V4a2.5 2.5 0 0 1 5 0v2.5')],
  gift: [R(1.8, 5, 12.4, 3), R(2.8, 8, 10.4, 6.2), P('M8 5v9.2'), P('M8 5C6.5 2 3.6 2.4 4.6 4.3 5 5 8 5 8 5zM8 5c1.5-3 4.4-2.6 3.4-.7C11 5 8 5 8 5z')],
  coffee: [P('M2.5 6h9v4.5a3.5 3.5 0 0 1-3.5 3.5H6a3.5 3.5 0 0 1-3.5-3.5z'), P('M11.5 7.2h1a1.8 1.8 0 0 1 0 3.6h-1'), P('M5.5 1.8v2.2M8.5 1.8v2.2')],
  camera: [P('M1.8 5h3l1.3-2h3.8l1.3 2h3v8.5H1.8z'), C(8, 8.8, 2.6)],
  newspaper: [R(1.8, 2.5, 12.4, 11), P('M4.5 5.5h4v3h-4zM10.5 5.5h1.5M10.5 8.5h1.5M4.5 11h7.5')],
  megaphone: [P('M2 6.5v3h2.5l6 3.5V3L4.5 6.5z'), P('M4.5 9.5 5.5 14h2l-1-4.5'), P('M12.8 6a2.5 2.5 0 0 1 0 4')],
  mail: [R(1.8, 3.5, 12.4, 9), P('M1.8 4.5 8 9.2l6.2-4.7')],
  'message-square': [P('M2 2.5h12v8.5H6.5L3 14v-3H2z')],
  bell: [P('M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11z'), P('M6.5 13.8a1.6 1.6 0 0 0 3 0')],
  clock: [C(8, 8, 6.2), P('M8 4.5V8l2.5 1.8')],
  book: [P('M8 3.5C6.5 2.3 4 2 1.8 2.5v10.5C4 12.5 6.5 12.8 8 14c1.5-1.2 4-1.5 6.2-1V2.5C12 2 9.5 2.3 8 3.5z'), P('M8 3.5V14')],
};

/** The service's mail-group icon keys, in its own order. */
export const GROUP_ICONS = [
  'filter', 'star', 'bookmark', 'tag', 'flag', 'target', 'briefcase', 'building', 'users', 'user',
  'scale', 'file-text', 'receipt', 'graduation-cap', 'calendar', 'phone', 'home', 'heart', 'plane', 'shopping-bag',
  'gift', 'coffee', 'camera', 'newspaper', 'megaphone', 'mail', 'message-square', 'bell', 'clock', 'book',
] as const;

/**
 * One icon, hidden from assistive technology (the control it sits in carries
 * the name). `filled` fills the shape as well as drawing its outline.
 */
export function Icon({ name, filled = false, class: cls }: { name: string; filled?: boolean; class?: string }) {
  const shapes = SHAPES[name] ?? SHAPES.filter;
  return (
    <svg
      class={`icon${cls ? ` ${cls}` : ''}`}
      viewBox="0 0 16 16"
      width="1em"
      height="1em"
      fill={filled ? 'currentColor' : 'none'}
      stroke="currentColor"
      stroke-width="1.4"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {shapes}
    </svg>
  );
}

/** A mail group's icon (the default one when it has none or an unknown one). */
export function GroupIcon({ icon }: { icon: string | null }) {
  return (
    <span class="group-icon" aria-hidden="true">
      <Icon name={icon && (GROUP_ICONS as readonly string[]).includes(icon) ? icon : 'filter'} />
    </span>
  );
}
