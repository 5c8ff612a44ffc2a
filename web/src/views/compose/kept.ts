// What the composer held when the sign-in ended, kept in the browser's local
// storage until the service has it: a reload before signing in again (or the
// service's restart) then brings the composer back with it. Cleared as soon
// as a save goes through, or the user closes or discards the mail.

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
}

const KEY = 'brevant.compose.kept';

export function keptComposition(): KeptComposition | null {
  try {
    const raw = JSON.parse(localStorage.getItem(KEY) ?? 'null') as KeptComposition | null;
    return raw && typeof raw === 'object' && raw.fields && typeof raw.fields.body === 'string' ? raw : null;
  } catch {
    return null;
  }
}

export function keepComposition(kept: KeptComposition): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    /* storage may be disabled or full: the page still holds it */
  }
}

export function dropKeptComposition(): void {
  try {
    localStorage.removeItem(KEY);
  } catch {
    /* nothing kept */
  }
}
