// What the user does to messages, from the list, its selection or the reading
// pane: local read, star and hidden changes (one message or many), remote
// moves, and the one undo that each of them leaves behind. Every change is
// published through `stateChanges`, so the list and the reading pane show it
// wherever it was made.

import { ApiError, get, patch, post, request } from '../api';
import { addTexts, errorText, fromService, t } from '../i18n';
import { signal } from '../signal';
import { archiveChanged } from '../sync';
import type { MessageDetail, MessageState, ThreadAnswer } from '../types';
import { notify } from './Dialog';

addTexts({
  zh: {
    'undo.action': '撤销',
    'undo.dismiss': '关闭',
    'undo.done': '已撤销',
    'undo.read': '已将 {{count}} 封标为已读',
    'undo.unread': '已将 {{count}} 封标为未读',
    'undo.star': '已为 {{count}} 封加星标',
    'undo.unstar': '已取消 {{count}} 封的星标',
    'undo.hide': '已隐藏 {{count}} 封',
    'undo.unhide': '已取消隐藏 {{count}} 封',
    'undo.move': '已将 {{count}} 封移到“{{target}}”',
    'undo.readAll': '已将 {{count}} 封标为已读',
    'undo.stillSyncing': '服务器上的新位置还没同步到，请稍后再撤销',
    'move.someFailed': '{{failed}} 封未能移动：{{error}}',
    'move.noFolder': '这个账户的邮件服务器上没有“{{target}}”目录，邮件没有移动',
  },
  en: {
    'undo.action': 'Undo',
    'undo.dismiss': 'Dismiss',
    'undo.done': 'Undone',
    'undo.read': '{{count}} marked read',
    'undo.unread': '{{count}} marked unread',
    'undo.star': '{{count}} starred',
    'undo.unstar': '{{count}} unstarred',
    'undo.hide': '{{count}} hidden',
    'undo.unhide': '{{count}} shown again',
    'undo.move': '{{count}} moved to “{{target}}”',
    'undo.readAll': '{{count}} marked read',
    'undo.stillSyncing': 'The new place on the server is not synced yet; undo again in a moment',
    'move.someFailed': '{{failed}} could not be moved: {{error}}',
    'move.noFolder': 'This account’s mail server has no “{{target}}” folder; nothing was moved',
  },
});

/** Local state changes, applied by the list and the reading pane to what they show. */
export const stateChanges = signal<{ id: number; state: Partial<MessageState> } | null>(null);

/** Every member's state of a conversation as the reading pane loaded it, for its folded row in the list. */
export const threadLoaded = signal<{ id: number; state: MessageState }[] | null>(null);

export interface UndoEntry {
  seq: number;
  text: string;
  run: () => Promise<void>;
}

/** The last change that can be taken back; a newer one replaces it. */
export const undoState = signal<UndoEntry | null>(null);
let undoSeq = 0;

export function offerUndo(text: string, run: () => Promise<void>): void {
  undoSeq += 1;
  undoState.set({ seq: undoSeq, text, run });
}

/**
 * Takes the offer back: what it would undo no longer stands as it was (the
 * archive was restored), or it was made in the other language.
 */
export function dropUndo(): void {
  if (undoState.get()) undoState.set(null);
}

/** Runs the offered undo once; a second press finds nothing to undo. */
export async function runUndo(): Promise<void> {
  const entry = undoState.get();
  if (!entry) return;
  undoState.set(null);
  try {
    await entry.run();
    notify(t('undo.done'));
  } catch (err) {
    notify(errorText(err), 'error');
  }
}

type Flag = keyof MessageState;
const FLAGS: Flag[] = ['is_read', 'is_starred', 'is_hidden'];
const BULK_STATE_MAX = 500;
const BULK_MOVE_MAX = 200;

function chunks<T>(list: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

/** Runs `fn` over `items`, a few at a time. */
async function eachLimited<T, R>(items: T[], limit: number, fn: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

/** Writes one change to the given messages and tells the page. */
async function writeState(ids: number[], change: Partial<MessageState>): Promise<void> {
  if (ids.length === 0) return;
  if (ids.length === 1) {
    const next = await patch<MessageState & { artifact_id: number }>(`/api/v2/messages/${ids[0]}/state`, change);
    stateChanges.set({ id: ids[0], state: { is_read: next.is_read, is_starred: next.is_starred, is_hidden: next.is_hidden } });
    return;
  }
  for (const part of chunks(ids, BULK_STATE_MAX)) {
    await post('/api/v2/messages/bulk-state', { ids: part, ...change });
    for (const id of part) stateChanges.set({ id, state: change });
  }
}

function undoText(change: Partial<MessageState>, count: number): string {
  if (change.is_hidden !== undefined) return t(change.is_hidden ? 'undo.hide' : 'undo.unhide', { count });
  if (change.is_starred !== undefined) return t(change.is_starred ? 'undo.star' : 'undo.unstar', { count });
  return t(change.is_read ? 'undo.read' : 'undo.unread', { count });
}

export interface StateTarget {
  id: number;
  /** The state before the change. */
  state: MessageState;
}

/**
 * Sets local state on messages whose present state is known, and offers to
 * put back exactly what changed: a message that already had the value is
 * left alone by the undo too.
 */
export async function changeState(targets: StateTarget[], change: Partial<MessageState>, undoable = true): Promise<boolean> {
  const ids = [...new Set(targets.map((x) => x.id))];
  try {
    await writeState(ids, change);
  } catch (err) {
    notify(errorText(err), 'error');
    return false;
  }
  if (!undoable) return true;
  const restore: { ids: number[]; change: Partial<MessageState> }[] = [];
  for (const flag of FLAGS) {
    const value = change[flag];
    if (value === undefined || value === null) continue;
    const changed = [...new Set(targets.filter((x) => x.state[flag] !== value).map((x) => x.id))];
    if (changed.length > 0) restore.push({ ids: changed, change: { [flag]: !value } });
  }
  if (restore.length === 0) return true;
  const count = Math.max(...restore.map((r) => r.ids.length));
  offerUndo(undoText(change, count), async () => {
    for (const r of restore) await writeState(r.ids, r.change);
    // A message shown again comes back into the view it left.
    if (change.is_hidden !== undefined) archiveChanged();
  });
  return true;
}

/** The present state of every member of a conversation, or of one message. */
export async function memberStates(id: number, account: string | null): Promise<StateTarget[]> {
  const thread = await get<ThreadAnswer>(`/api/v2/messages/${id}/thread`, { account: account ?? undefined });
  return thread.messages.map((m) => ({ id: m.id, state: m.state }));
}

/** Marks every message of a view read after collecting what was unread, so it can be put back. */
export async function undoableReadAll(unreadIds: number[], matched: number): Promise<void> {
  if (unreadIds.length === 0) return;
  offerUndo(t('undo.readAll', { count: matched }), async () => {
    await writeState(unreadIds, { is_read: false });
  });
}

export type MoveRole = 'archive' | 'trash' | 'junk' | 'inbox';
export const MOVE_ROLES: readonly MoveRole[] = ['archive', 'trash', 'junk', 'inbox'];

/**
 * Where a message goes back to: the mailbox it was moved out of. None for
 * one that lay only where no move can take it back (Sent, Drafts).
 */
export function returnRole(roles: string[], target: MoveRole): MoveRole | null {
  for (const r of ['inbox', 'archive', 'junk', 'trash'] as MoveRole[]) {
    if (r !== target && roles.includes(r)) return r;
  }
  return null;
}

/** The roles each message is located in now, for moving it back later. */
export async function rolesOf(ids: number[], account: string | null): Promise<Map<number, string[]>> {
  const found = await eachLimited(ids, 6, async (id) => {
    try {
      const d = await get<MessageDetail>(`/api/v2/messages/${id}`, { account: account ?? undefined });
      return [id, d.active_mailbox_roles] as const;
    } catch {
      return [id, [] as string[]] as const;
    }
  });
  return new Map(found);
}

// The service's words when the server announces no folder of a role.
const NO_FOLDER = /^邮箱服务商未公布 (archive|trash|junk|inbox) 目录$/;

/** A move's failure said plainly: a missing folder by its name in the page's language. */
export function moveFailureText(failure: unknown): string {
  const text = typeof failure === 'string' ? failure : failure instanceof ApiError ? failure.message : null;
  const m = text === null ? null : NO_FOLDER.exec(text);
  if (m) return t('move.noFolder', { target: t(`move.${m[1]}`) });
  return typeof failure === 'string' ? fromService(failure) : errorText(failure);
}

interface MoveOutcome {
  moved: number[];
  failed: { id: number; error: string }[];
}

async function moveOne(id: number, role: MoveRole, account: string | null): Promise<MoveOutcome> {
  const op = await request<{ status: string; error: string | null }>('POST', `/api/v2/messages/${id}/remote-moves`, {
    body: { target_role: role, account },
    confirm: `move_v2_message:${id}:${role}`,
  });
  if (op.status === 'failed' || op.status === 'unknown') return { moved: [], failed: [{ id, error: op.error ?? op.status }] };
  return { moved: [id], failed: [] };
}

// A bulk move answers before the service has synced the destination; the
// views are read again a few times while it finds the messages there.
const FOLLOWUP_REFRESH_MS = [1500, 4000, 10000];

async function moveMany(ids: number[], role: MoveRole, account: string | null): Promise<MoveOutcome> {
  const out: MoveOutcome = { moved: [], failed: [] };
  for (const ms of FOLLOWUP_REFRESH_MS) window.setTimeout(archiveChanged, ms);
  for (const part of chunks(ids, BULK_MOVE_MAX)) {
    const answer = await request<{ moved: number; failed: { id: number; error: string }[] }>('POST', '/api/v2/messages/bulk-moves', {
      body: { ids: part, target_role: role, account },
      confirm: `move_v2_messages:${role}`,
    });
    const failed = new Set(answer.failed.map((f) => f.id));
    out.moved.push(...part.filter((id) => !failed.has(id)));
    out.failed.push(...answer.failed);
  }
  return out;
}

/**
 * A single move waits for the service to find the message at its new place;
 * a bulk move does not, so moving back right after may find no copy yet:
 * those are asked again for a few seconds.
 */
async function moveBack(groups: Map<MoveRole, number[]>, account: string | null): Promise<void> {
  const failures: string[] = [];
  for (const [role, ids] of groups) {
    let pending = ids;
    for (let attempt = 0; pending.length > 0; attempt++) {
      const outcome = pending.length === 1 ? await moveOne(pending[0], role, account).catch(asFailure(pending)) : await moveMany(pending, role, account);
      if (outcome.failed.length === 0) break;
      if (attempt >= 5) {
        failures.push(...outcome.failed.map((f) => f.error));
        break;
      }
      pending = outcome.failed.map((f) => f.id);
      await new Promise((r) => window.setTimeout(r, 1000));
    }
  }
  archiveChanged();
  if (failures.length > 0) throw new Error(`${t('undo.stillSyncing')} (${failures[0]})`);
}

function asFailure(ids: number[]) {
  return (err: unknown): MoveOutcome => {
    if (err instanceof ApiError && err.code === 'remoteMove.failed') return { moved: [], failed: ids.map((id) => ({ id, error: err.message })) };
    throw err;
  };
}

/**
 * Moves messages on the server (the caller has asked the user) and offers to
 * move them back where each came from. `roles` holds each message's mailbox
 * roles before the move.
 */
export async function moveMessages(ids: number[], role: MoveRole, account: string | null, roles: Map<number, string[]>): Promise<boolean> {
  let outcome: MoveOutcome;
  try {
    outcome = ids.length === 1 ? await moveOne(ids[0], role, account) : await moveMany(ids, role, account);
  } catch (err) {
    notify(moveFailureText(err), 'error');
    return false;
  }
  archiveChanged();
  if (outcome.failed.length > 0) {
    const first = moveFailureText(outcome.failed[0].error);
    notify(ids.length === 1 ? first : t('move.someFailed', { failed: outcome.failed.length, error: first }), 'error');
  }
  if (outcome.moved.length === 0) return false;
  const back = new Map<MoveRole, number[]>();
  for (const id of outcome.moved) {
    const r = returnRole(roles.get(id) ?? [], role);
    if (r) back.set(r, [...(back.get(r) ?? []), id]);
  }
  if (back.size === 0) return true;
  offerUndo(t('undo.move', { count: outcome.moved.length, target: t(`move.${role}`) }), () => moveBack(back, account));
  return true;
}
