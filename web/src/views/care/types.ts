// Payloads of the status, maintenance, cold-archive, blacklist, update and
// feedback routes, as the care pages read them.

export interface StatusAnswer {
  schema: number;
  data_root: string;
  messages: number;
  threads: number;
  locations: number;
  blobs: number;
  mail_configured: boolean;
  accounts: { email: string; label: string; enabled: boolean; unread: number; last_sync_at: string | null }[];
  llm_available: boolean;
  counts: { incoming: number; sent: number; unread: number; starred: number };
  storage: {
    blob_bytes: number;
    blob_count: number;
    backup_count: number;
    database_bytes: number;
    database_path: string;
    blob_root: string;
    backup_root: string;
    cold_root: string;
    cold_pack_count: number;
    last_backup_at: string | null;
  };
  classification: { category: string; count: number }[];
  activity: { date: string; count: number }[];
  last_sync_at: string | null;
  // Whether searches use the full-text index; when not, why and what mends it.
  search_index?: { ready: boolean; problem: string | null };
}

export interface MonthlyAnswer {
  months: { month: string; count: number; bytes: number }[];
  undated: { count: number; bytes: number };
}

export interface ShareCard {
  stats: Record<string, number | string | null>;
  svg: string;
}

export interface Backup {
  id: string;
  created_at: string;
  database_size: number;
  blob_count: number;
  blob_bytes: number;
  message_count: number;
  verified_at: string | null;
}

export interface IntegrityReport {
  ok: boolean;
  checked: number;
  missing: string[];
  corrupt: string[];
  unreferenced: string[];
  removed_unreferenced: number;
  // SQLite's own check of the database file: quick, or full when forced.
  database: { ok: boolean; check: 'quick' | 'full'; problems: string[]; advice: string | null };
}

export interface Pack {
  pack_name: string;
  size_bytes: number;
  modified_at: string;
  verified: boolean | null;
  selection: Record<string, string> | null;
  artifact_count: number | null;
  created_at: string | null;
}

export interface Estimate {
  cutoff: string | null;
  artifact_count: number;
  blob_bytes: number;
  selection: Record<string, string> | null;
}

export interface ExportAnswer {
  pack_name: string;
  pack_path: string;
  pack_sha256: string;
  artifact_count: number;
  blob_bytes: number;
  verified: boolean;
}

export interface DeleteAnswer {
  deleted_artifacts: number;
  missing_artifacts: number;
  deleted_blobs: number;
  freed_bytes: number;
  blob_bytes_before: number;
  blob_bytes_after: number;
}

export interface ImportAnswer {
  imported: number;
  existing: number;
  entries_restored: number;
  classifications_restored: number;
}

export interface BlacklistEntry {
  address: string;
  display_name: string | null;
  created_at: string | null;
}

export interface UpdateCheck {
  current_version: string;
  latest_version: string;
  available: boolean;
  notes: string;
  platform_supported: boolean;
  download_url: string | null;
  sha256: string | null;
}

export interface DownloadStatus {
  state: 'idle' | 'running' | 'done' | 'error' | 'cancelled';
  received?: number;
  total?: number | null;
  version?: string | null;
  directory?: string;
  message?: string;
  path?: string;
  sha256?: string;
}
