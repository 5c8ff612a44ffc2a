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
  classification?: Classification | null;
  /** The send attempt of a message sent from here; null for any other. */
  outbound?: MessageOutbound | null;
}

/** A recipient the SMTP server refused while taking the message; a temporary refusal may be sent again. */
export interface RecipientRefusal {
  address: string;
  code: number;
  message: string;
  temporary: boolean;
}

/** How a message sent from here went: the attempt, its Sent copy and the refused recipients. */
export interface MessageOutbound {
  attempt_id: number;
  status: string;
  sent_copy_status: string;
  error: string | null;
  /** The server's reply to the latest transaction (a resend's, once one went out). */
  smtp_response?: string | null;
  refused_recipients: string[];
  refusals: RecipientRefusal[];
}

/** The newest classification of a message; match_type rule, llm, user or none. */
export interface Classification {
  category: string | null;
  confidence: number | null;
  match_type: string | null;
}

/** One stored AI task run of a message. */
export interface AnalysisRun {
  id: number;
  artifact_id: number;
  task_type: string;
  provider: string;
  model_name: string;
  model_revision: string;
  prompt_version: string;
  input_sha256: string;
  status: string;
  output: Record<string, unknown> | null;
  error: string | null;
  created_at: string | null;
  completed_at: string | null;
}

export interface ActionItem {
  what: string;
  who?: string;
  due?: string;
}

export interface ThreadAnalysis {
  run_id: number;
  summary: string;
  decisions: string[];
  open_items: string[];
  next_action: string;
  actions: ActionItem[];
  commitments: ActionItem[];
  member_ids: number[];
  model_name: string;
  prompt_version: string;
  created_at: string | null;
}

export interface ClassificationInfo {
  enabled: boolean;
  /** Where the rules file is (or would be). */
  rules_path?: string;
  source_tag?: string;
  categories: { name: string; importance: number; sensitive: boolean; rule_count: number }[];
}

export interface LlmSettings {
  provider: string;
  base_url: string;
  model: string;
  timeout: number;
  max_concurrent: number;
  api_key_set: boolean;
  api_format: string;
  llm_available: boolean;
  embed_model?: string;
  capabilities?: { chat: boolean; embeddings: boolean };
}

export interface AnalysisSettings {
  auto_summary_enabled: boolean;
  auto_summary_min_importance: number;
  thread_summary_enabled: boolean;
  thread_summary_single_member: boolean;
  classify_thread_context: boolean;
  classify_few_shot: boolean;
  assistant_enabled: boolean;
  translation_target_language: string;
  output_language: string;
  translation_languages: Record<string, string>;
}

export interface McpSettings {
  tools: string;
  auto_spawn: boolean;
  is_preset: boolean;
  tool_count: number;
  preset_counts: Record<string, number>;
  server_available: boolean;
  launch_command: string[];
  claude_add_command: string;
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
  /** What is wrong with the entry as accounts.yaml holds it; empty when sound. */
  problems?: AccountProblem[];
}

export interface AccountProblem {
  entry: number;
  line: number;
  field: string;
  message: string;
}

/** An account removed from the registry whose mail the archive keeps. */
export interface RetainedAccount {
  email: string;
  message_count: number;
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
  /** UIDs the server listed but never returned, passed by the cursor. */
  skipped_unreadable?: number;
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
  /** The send attempt of the draft's current version; none before a send reaches the server. */
  last_attempt: LastAttempt | null;
}

export interface LastAttempt {
  attempt_id: number;
  status: string;
  error: string | null;
  error_code: string | null;
  attempted_at: string | null;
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
  refusals: RecipientRefusal[];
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

export interface Contact {
  address: string;
  display_name: string | null;
  from_count: number;
  to_count: number;
  first_seen_at: string | null;
  last_seen_at: string | null;
  last_subject: string | null;
  keywords: string[];
  unread: number;
}

export interface Organisation {
  domain: string;
  is_public: boolean;
  contact_count: number;
  message_count: number;
  first_seen_at: string | null;
  last_seen_at: string | null;
}

export interface ContactDetail extends Contact {
  name_variants: { name: string; count: number }[];
  message_count: number;
  blocked: boolean;
  recent: { id: number; subject: string | null; sent_at: string | null; side: 'from' | 'to' }[];
  related: { address: string; display_name: string | null; shared: number }[];
}

export interface ContactProfile {
  address: string;
  overview: string;
  keywords: string[];
  topics: { title: string; detail: string }[];
  member_ids: number[];
  member_count: number;
  truncated: boolean;
  model_name: string;
  prompt_version: string;
  created_at: string | null;
}

export interface GroupCondition {
  field: string;
  operator: string;
  patterns: string[];
}

export interface GroupBlock {
  match: 'all' | 'any';
  rules: GroupCondition[];
}

export type GroupEntry = GroupCondition | GroupBlock;

export interface MailGroup {
  id: string;
  name: string;
  icon: string | null;
  match: 'all' | 'any';
  rules: GroupEntry[];
  message_count: number;
  unread_count: number;
  built_in?: boolean;
}

export interface GroupSummaryBatch {
  overview?: string;
  time_label?: string;
  items?: { sent_at: string; subject: string; summary: string; attachments: string[] }[];
  member_ids?: number[];
  covered_count?: number;
  thread_count?: number;
}

export interface GroupSummary {
  overview: string;
  batches: GroupSummaryBatch[];
  group_id: string;
  covered_count: number;
  thread_count: number;
  member_count: number;
  truncated: boolean;
  model_name: string;
  prompt_version: string;
  created_at: string | null;
  stale: boolean;
  new_mail_count: number | null;
  stale_reason: string | null;
}

export interface Citation {
  type: 'message' | 'attachment' | 'contact';
  id: number | string;
  message_id?: number;
  label: string;
}

export interface ChatMessage {
  id: number;
  role: 'user' | 'assistant';
  content: string;
  citations: Citation[];
  created_at: string | null;
  // A question whose answer the service's stop cut off.
  cut_off?: boolean;
}

export interface ChatSummary {
  id: number;
  created_at: string | null;
  message_count: number;
  last_message_at: string | null;
  preview: string;
  is_active: boolean;
}

export interface ChatHistory {
  items: ChatMessage[];
  summary_available: boolean;
  summary_stale: boolean;
  stale_reason: string | null;
  new_mail_count: number | null;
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
