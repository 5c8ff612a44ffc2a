// Signature HTML in the page. The service has already cleaned it (its
// allow-list keeps no script and no event handler), but it may keep inline
// style attributes, which the page's content-security policy refuses to
// apply and reports, even in a detached parser. They are renamed to a data
// attribute in the text, before any parser sees them, while the HTML is
// shown or edited, and renamed back before it is saved, so nothing is lost.

const PARKED = 'data-brevant-style';
const SPACE = /[\s]/;

/** The HTML with every attribute named `from` (in any case) renamed to `to`; text and values untouched. */
function renameAttribute(html: string, from: string, to: string): string {
  let out = '';
  let i = 0;
  const n = html.length;
  while (i < n) {
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i + 4);
      const stop = end < 0 ? n : end + 3;
      out += html.slice(i, stop);
      i = stop;
      continue;
    }
    if (html[i] !== '<' || !/[A-Za-z]/.test(html[i + 1] ?? '')) {
      out += html[i];
      i += 1;
      continue;
    }
    let j = i + 1;
    while (j < n && !/[\s/>]/.test(html[j])) j += 1;
    out += html.slice(i, j);
    i = j;
    while (i < n && html[i] !== '>') {
      if (SPACE.test(html[i]) || html[i] === '/') {
        out += html[i];
        i += 1;
        continue;
      }
      j = i;
      while (j < n && !/[\s=>/]/.test(html[j])) j += 1;
      const name = html.slice(i, j);
      out += name.toLowerCase() === from ? to : name;
      i = j;
      while (i < n && SPACE.test(html[i])) out += html[i++];
      if (html[i] !== '=') continue;
      out += '=';
      i += 1;
      while (i < n && SPACE.test(html[i])) out += html[i++];
      const quote = html[i];
      if (quote === '"' || quote === "'") {
        const end = html.indexOf(quote, i + 1);
        const stop = end < 0 ? n : end + 1;
        out += html.slice(i, stop);
        i = stop;
      } else {
        j = i;
        while (j < n && !/[\s>]/.test(html[j])) j += 1;
        out += html.slice(i, j);
        i = j;
      }
    }
    if (i < n) {
      out += '>';
      i += 1;
    }
  }
  return out;
}

/** The HTML to put into the page (preview or editor). */
export function inertHtml(html: string): string {
  return /style/i.test(html) ? renameAttribute(html, 'style', PARKED) : html;
}

/** The edited HTML as the service should store it. */
export function storedHtml(html: string): string {
  return html.includes(PARKED) ? renameAttribute(html, PARKED, 'style') : html;
}
