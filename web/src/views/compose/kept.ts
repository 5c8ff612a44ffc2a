// What a composer holds that the service may not have yet, kept in the
// browser's local storage: written before every save that may fail (a save
// while typing, the request that goes out with a closing page) and dropped
// only once a save of that very text is confirmed. A reload, a closed tab or
// an ended sign-in then loses nothing.
//
// Each mail has its own slot: "draft:<id>" once the service has created it,
// "new:<random>" before. Several tabs may each hold a mail, so a tab finds
// its own slot again after a reload through its session storage (which is
// the tab's own and outlives a reload); text whose tab has gone for good
// (closed before its save went through) is taken up by the next tab that
// opens, while no live tab holds it (each tab holds a Web Lock named after
// it for as long as it lives).

/** The composer's own fields, as typed. */
export interface ComposeFields {
  account: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  signatureId: string;
}

/** What a reply or forward carries besides the fields. */
export interface ComposeHidden {
  quote_text: string | null;
  quote_html: string | null;
  in_reply_to: string | null;
  references: string[];
}

export interface KeptComposition {
  /** The draft on the service, when it was created before. */
  draftId: number | null;
  fields: ComposeFields;
  hidden: ComposeHidden;
  /** The draft's updated_at the text is based on. */
  base: string | null;
  /** Where it is kept; set when written. */
  slot?: string;
  /** The tab that wrote it; set when written. */
  tab?: string;
  /** When it was written (milliseconds since the epoch). */
  at?: number;
  /** A request that creates the draft went out with the closing page, its answer unknown. */
  posted?: boolean;
}

const PREFIX = 'brevant.compose.kept.';
const MINE = 'brevant.compose.mine';
const TAB = 'brevant.compose.tab';

function randomId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** This tab's own id: the same over a reload, another in every other tab. */
export function tabId(): string {
  try {
    let id = sessionStorage.getItem(TAB);
    if (!id) {
      id = randomId();
      sessionStorage.setItem(TAB, id);
    }
    return id;
  } catch {
    return 'page';
  }
}

/** A slot for a mail the service has not created yet. */
export function newSlot(): string {
  return `new:${randomId()}`;
}

export function draftSlot(id: number): string {
  return `draft:${id}`;
}

function read(slot: string): KeptComposition | null {
  try {
    const raw = JSON.parse(localStorage.getItem(PREFIX + slot) ?? 'null') as KeptComposition | null;
    return raw && typeof raw === 'object' && raw.fields && typeof raw.fields.body === 'string' ? { ...raw, slot } : null;
  } catch {
    return null;
  }
}

function allKept(): KeptComposition[] {
  const out: KeptComposition[] = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!key?.startsWith(PREFIX)) continue;
      const k = read(key.slice(PREFIX.length));
      if (k) out.push(k);
    }
  } catch {
    /* storage disabled */
  }
  return out;
}

/** What this tab was writing before its reload, if it is still kept. */
export function keptComposition(): KeptComposition | null {
  try {
    const mine = sessionStorage.getItem(MINE);
    return mine ? read(mine) : null;
  } catch {
    return null;
  }
}

/** Keeps the text in its slot, as this tab's; a mail that got its draft id leaves its "new" slot. */
export function keepComposition(slot: string, kept: KeptComposition, from?: string): void {
  try {
    localStorage.setItem(PREFIX + slot, JSON.stringify({ ...kept, slot, tab: tabId(), at: Date.now() }));
    if (from && from !== slot) localStorage.removeItem(PREFIX + from);
    sessionStorage.setItem(MINE, slot);
  } catch {
    /* storage may be disabled or full: the page still holds it */
  }
}

/** The text of a slot is on the service (or given up): nothing kept for it. */
export function dropKeptComposition(slot: string): void {
  try {
    localStorage.removeItem(PREFIX + slot);
    if (sessionStorage.getItem(MINE) === slot) sessionStorage.removeItem(MINE);
  } catch {
    /* nothing kept */
  }
}

/** This tab has no composer open any more. */
export function leaveComposition(): void {
  try {
    sessionStorage.removeItem(MINE);
  } catch {
    /* nothing to leave */
  }
}

const TAB_LOCK = 'brevant.compose.tab.';

/** Holds this tab's lock for as long as the page lives, so other tabs see it is there. */
export function holdTab(): void {
  navigator.locks?.request(TAB_LOCK + tabId(), () => new Promise<void>(() => undefined)).catch(() => undefined);
}

/**
 * Takes up the newest text whose tab is gone (closed before its save went
 * through), as this tab's; null when there is none. Two tabs opening at once
 * never both take the same text.
 */
export async function adoptOrphan(): Promise<KeptComposition | null> {
  const locks = navigator.locks;
  if (!locks) return null;
  return locks.request('brevant.compose.adopt', async () => {
    const held = new Set(((await locks.query()).held ?? []).map((l) => l.name));
    const me = tabId();
    const orphans = allKept()
      .filter((k) => k.tab !== me && !held.has(TAB_LOCK + (k.tab ?? '')))
      .sort((a, b) => (b.at ?? 0) - (a.at ?? 0));
    const k = orphans[0];
    if (!k?.slot) return null;
    keepComposition(k.slot, k);
    return read(k.slot);
  });
}
