// Signature HTML in the page. The service has already cleaned it (its
// allow-list keeps no script and no event handler), but it may keep inline
// style attributes, which the page's content-security policy refuses to
// apply and reports. They are parked in a data attribute while the HTML is
// shown or edited and put back before it is saved, so nothing is lost.

const PARKED = 'data-brevant-style';

function convert(html: string, from: string, to: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  for (const el of Array.from(doc.body.querySelectorAll(`[${from}]`))) {
    el.setAttribute(to, el.getAttribute(from) ?? '');
    el.removeAttribute(from);
  }
  return doc.body.innerHTML;
}

/** The HTML to put into the page (preview or editor). */
export function inertHtml(html: string): string {
  return html.includes('style') ? convert(html, 'style', PARKED) : html;
}

/** The edited HTML as the service should store it. */
export function storedHtml(html: string): string {
  return html.includes(PARKED) ? convert(html, PARKED, 'style') : html;
}
