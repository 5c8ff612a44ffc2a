// The one update download of the service. It lives in the service, not in
// the page: any page finds it again with one read of its status route.

import { del, get, post } from '../../api';
import { signal } from '../../signal';
import type { DownloadStatus } from './types';

export const download = signal<DownloadStatus | null>(null);
let polling = false;

async function follow(): Promise<void> {
  if (polling) return;
  polling = true;
  try {
    for (;;) {
      let s: DownloadStatus;
      try {
        s = await get<DownloadStatus>('/api/v2/updates/download');
      } catch {
        return;
      }
      download.set(s);
      if (s.state !== 'running') return;
      await new Promise((r) => window.setTimeout(r, 1000));
    }
  } finally {
    polling = false;
  }
}

/** Reads the download's status, and follows it while it runs. */
export function refreshDownload(): void {
  void follow();
}

export async function startDownload(directory: string | null): Promise<void> {
  download.set(await post<DownloadStatus>('/api/v2/updates/download', { directory }));
  void follow();
}

export async function cancelDownload(): Promise<void> {
  download.set(await del<DownloadStatus>('/api/v2/updates/download'));
  void follow();
}
