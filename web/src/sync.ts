// Sync now: starts the service's sync job and polls its payload every second
// until it leaves "running". Listeners learn when the archive changed.

import { ApiError, get, post } from './api';
import { signal } from './signal';
import type { SyncJob } from './types';

export const syncJob = signal<SyncJob | null>(null);
export const syncError = signal<unknown>(null);
/** Bumped whenever cached archive data must be reloaded. */
export const archiveVersion = signal(0);

export function archiveChanged(): void {
  archiveVersion.set(archiveVersion.get() + 1);
}

let polling = false;

export function syncRunning(): boolean {
  return syncJob.get()?.status === 'running';
}

export async function startSync(): Promise<void> {
  if (polling) return;
  syncError.set(null);
  let jobId: string;
  try {
    const started = await post<{ job_id: string; status: string }>('/api/v2/sync');
    jobId = started.job_id;
    syncJob.set({ job_id: jobId, status: started.status });
  } catch (err) {
    syncError.set(err);
    return;
  }
  await follow(jobId);
}

async function follow(jobId: string): Promise<void> {
  polling = true;
  let seen = 0;
  try {
    for (;;) {
      await new Promise((r) => window.setTimeout(r, 1000));
      let job: SyncJob;
      try {
        job = await get<SyncJob>(`/api/v2/sync/jobs/${encodeURIComponent(jobId)}`);
      } catch (err) {
        // A job that is no longer kept ended elsewhere; a network hiccup is retried.
        if (err instanceof ApiError) {
          syncError.set(err);
          syncJob.set(null);
          return;
        }
        continue;
      }
      syncJob.set(job);
      // New mail shows up while the sync runs, at most every few seconds.
      const fetched = job.fetched_total ?? 0;
      if (fetched > seen && job.status === 'running' && fetched - seen >= 50) {
        seen = fetched;
        archiveChanged();
      }
      if (job.status !== 'running') {
        archiveChanged();
        return;
      }
    }
  } finally {
    polling = false;
  }
}
