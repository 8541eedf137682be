// The session folders under the application's data folder ("MinutesSessions/<id>"),
// reached through the shell's file plug-in (they lie outside every Vault). Each
// file is written whole and moved into place by the plug-in, so a stopped program
// leaves either the old manifest or the new one, never half of one.
import { comparisonPath, isAtOrBelow, joinPath, lastComponent } from '../../base/paths';
import { invoke, invokeRaw, plugins } from '../../platform/ipc';
import type { VaultFileWritten } from '../../platform/ipc/commands';
import { MANIFEST_NAME, SESSIONS_FOLDER, parseManifest, serializeManifest, type SessionManifest } from './manifest';

let appData: Promise<string> | null = null;

export function appDataDir(): Promise<string> {
  appData ??= (invokeRaw('plugin:path|resolve_directory', { directory: 'AppData' }) as Promise<string>).then((d) => d.replace(/[\\/]+$/, ''));
  appData.catch(() => { appData = null; });
  return appData;
}

export async function sessionsRoot(): Promise<string> {
  return joinPath(await appDataDir(), SESSIONS_FOLDER);
}

export async function sessionFolder(id: string): Promise<string> {
  return joinPath(await sessionsRoot(), id);
}

// A session folder is one folder directly below the sessions folder, nothing else.
async function checked(folder: string): Promise<string> {
  const root = comparisonPath(await sessionsRoot());
  const f = comparisonPath(folder);
  if (!isAtOrBelow(root, f) || f === root || f.slice(root.length + 1).includes('/')) throw new Error(`not a session folder: ${folder}`);
  return folder;
}

export async function writeManifest(dir: string, m: SessionManifest): Promise<void> {
  const folder = await checked(dir);
  await plugins.fs.mkdir(folder, true);
  await plugins.fs.writeTextFile(joinPath(folder, MANIFEST_NAME), serializeManifest(m));
}

export async function readManifest(dir: string): Promise<SessionManifest | null> {
  try {
    const folder = await checked(dir);
    return parseManifest(await plugins.fs.readTextFile(joinPath(folder, MANIFEST_NAME)));
  } catch {
    return null;
  }
}

const SEGMENT_NAME = /^seg-\d{3,}\.wav$/;

export async function writeSegmentFile(dir: string, name: string, bytes: Uint8Array): Promise<void> {
  const folder = await checked(dir);
  if (!SEGMENT_NAME.test(name)) throw new Error(`not a segment name: ${name}`);
  await plugins.fs.mkdir(folder, true);
  await plugins.fs.writeBytes(joinPath(folder, name), bytes);
}

// The core merges the session's segments, in this order, into the Vault file
// `target` (under the Vault's write rules); no audio crosses to the page. A
// refusal keeps its code ("AUDIO_SEGMENT_INVALID" for a segment that is not the
// recorder's WAV, "VAULT_FILE_*" for the write).
export async function mergeSegmentsInto(target: string, dir: string, names: readonly string[]): Promise<VaultFileWritten> {
  const folder = await checked(dir);
  for (const name of names) if (!SEGMENT_NAME.test(name)) throw new Error(`not a segment name: ${name}`);
  return invoke('audio_archive_session', { path: target, session: lastComponent(folder), segments: [...names] });
}

export async function writeTranscriptFile(dir: string, text: string): Promise<void> {
  const folder = await checked(dir);
  await plugins.fs.writeTextFile(joinPath(folder, 'transcript.md'), text);
}

export async function removeSessionFolder(dir: string): Promise<void> {
  const folder = await checked(dir);
  await plugins.fs.remove(folder, true);
}

// The session folders in listing order, each with its manifest when it reads.
export async function listSessions(): Promise<{ folder: string; manifest: SessionManifest | null }[]> {
  const root = await sessionsRoot();
  if (!(await plugins.fs.exists(root))) return [];
  const out: { folder: string; manifest: SessionManifest | null }[] = [];
  for (const e of await plugins.fs.readDir(root)) {
    if (!e.isDirectory) continue;
    const folder = joinPath(root, e.name);
    out.push({ folder, manifest: await readManifest(folder) });
  }
  return out;
}
