// Payloads of the local service's routes, as the interface reads them.

export interface Address {
  name: string;
  address: string;
}

export interface MessageState {
  is_read: boolean;
  is_starred: boolean;
  is_hidden: boolean;
}

export interface MessageSummary {
  id: number;
  message_id: string | null;
  subject: string;
  from: Address[];
  to: Address[];
  cc: Address[];
  sent_at: string | null;
  preview: string;
  attachment_count: number;
  state: MessageState;
  thread_count?: number;
}

export interface ThreadItem {
  thread_id: number;
  thread_key: string;
  account: string | null;
  subject: string;
  count: number;
  view_count: number;
  has_unread: boolean;
  latest: MessageSummary;
  message_ids: number[];
}

export interface Page<T> {
  items: T[];
  next_cursor: string | null;
  total: number;
}

export interface LocateAnswer {
  found: boolean;
  page?: number;
  index_in_page?: number;
  cursors?: (string | null)[];
  thread?: { thread_id: number; thread_key: string; account: string | null; representative_id: number };
}

export interface PartValue {
  id: number;
  part_path: string;
  filename: string | null;
  content_type: string;
  size: number;
  sha256: string;
}

export interface MessageDetail {
  id: number;
  message_id: string | null;
  references: string[];
  subject: string | null;
  from: Address[];
  to: Address[];
  cc: Address[];
  reply_to: Address[];
  sent_at: string | null;
  body_text: string;
  quote_html: string | null;
  html_part_id: number | null;
  account_candidates: string[];
  active_mailbox_roles: string[];
  state: MessageState;
  attachments: PartValue[];
  inline_images: PartValue[];
}

export interface ThreadAnswer {
  thread_id: number;
  count: number;
  messages: MessageSummary[];
}

export interface Account {
  email: string;
  attachment_limit_bytes: number | null;
  label: string;
  imap_server: string;
  imap_port: number;
  smtp_server: string;
  smtp_port: number;
  smtp_security: string;
  enabled: boolean;
  notify_enabled: boolean;
  retention_days: number;
  password_set: boolean;
}

export interface Detection {
  domain: string;
  detected_provider: string | null;
  is_known: boolean;
  mx_records: string[];
  config: { provider: string; imap_server: string; imap_port: number; smtp_server: string; smtp_port: number } | null;
}

export interface SyncJob {
  job_id: string;
  status: string;
  current_account?: string | null;
  current_mailbox?: string | null;
  completed_mailboxes?: number;
  total_mailboxes?: number;
  fetched_total?: number;
  skipped_blocked?: number;
  skipped_oversized?: number;
  skipped_expired?: number;
  error?: string | null;
}

export interface DraftValue {
  id: number;
  account: string | null;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  status: string;
  signature_id: string | null;
  in_reply_to: string | null;
  references: string[];
  scheduled_at: string | null;
  updated_at: string | null;
}

export interface DraftDetail extends DraftValue {
  body_text: string;
  body_html: string | null;
  quote_text: string | null;
  quote_html: string | null;
  attachments: { id: number; filename: string; mime_type: string; size: number | null }[];
}

export interface SendAnswer {
  attempt_id: number;
  status: string;
  artifact_id: number | null;
  message_id: string | null;
  smtp_response: string | null;
  error: string | null;
  error_code: string | null;
  sent_copy_status: string;
  refused_recipients: string[];
}

export interface Signature {
  id: string;
  name: string;
  html: string;
  display_html: string;
  plain_text: string;
  is_default: boolean;
  account: string | null;
  images?: SignatureImage[];
}

export interface SignatureList {
  items: Signature[];
  default_id: string;
  account_defaults: Record<string, string>;
}

export interface DraftAttachment {
  id: number;
  filename: string;
  mime_type: string;
  size?: number | null;
}

export interface SignatureImage {
  cid: string;
  sha256: string;
  file: string;
  filename: string;
  mime_type: string;
  size: number;
}

export interface Template {
  id: string;
  name: string;
  subject: string;
  body_text: string;
}

export interface CloudConfig {
  enabled: boolean;
  protocol: string;
  max_size_bytes: number;
  link_expiry_days: number;
}

export interface CloudAttachment {
  id: number;
  filename: string;
  size: number;
  sha256: string;
  link_url: string;
  account_email: string | null;
  draft_id: number | null;
  uploaded_at: string | null;
  expires_at: string | null;
}
