// Sync now: starts the service's sync job and polls its payload every second
// until it leaves "running". Listeners learn when the archive changed. The
// job's id is kept across reloads, so a sync started before one is found again.

import { ApiError, get, post } from './api';
import { rememberJob, rememberedJob } from './jobs';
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
    rememberJob('sync', jobId);
    syncJob.set({ job_id: jobId, status: started.status });
  } catch (err) {
    syncError.set(err);
    return;
  }
  await follow(jobId);
}

/** Follows the sync this browser started before a reload, if the service still has it. */
export async function resumeSync(): Promise<void> {
  const id = rememberedJob('sync');
  if (!id || polling) return;
  await follow(id, true);
}

async function follow(jobId: string, resumed = false): Promise<void> {
  polling = true;
  let seen = 0;
  let first = true;
  try {
    for (;;) {
      if (!(first && resumed)) await new Promise((r) => window.setTimeout(r, 1000));
      first = false;
      let job: SyncJob;
      try {
        job = await get<SyncJob>(`/api/v2/sync/jobs/${encodeURIComponent(jobId)}`);
      } catch (err) {
        // A job that is no longer kept ended elsewhere; a network hiccup is retried.
        if (err instanceof ApiError) {
          rememberJob('sync', null);
          // A job from before a reload that the service forgot is no failure.
          if (!(resumed && err.status === 404)) syncError.set(err);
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
        // Seen to its end: a later reload need not show it again.
        rememberJob('sync', null);
        archiveChanged();
        return;
      }
    }
  } finally {
    polling = false;
  }
}
