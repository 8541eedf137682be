// The archive in the Vault: the merged WAV and the record note in `Zudavod/`.
// Everything goes through the Vault's file door (the core merges the segments
// straight into the Vault file); the session folder goes away only once the WAV
// stands in the Vault with the merged length.
import { joinPath, vaultAbsolute } from '../../base/paths';
import { t } from '../../platform/i18n';
import { fileService, vaultFiles } from '../../platform/vault';
import type { SessionManifest } from './manifest';
import { MINUTES_FOLDER, buildRecordNote, modeLabelKey, recordTitle } from './note';
import { mergeSegmentsInto, removeSessionFolder } from './session-io';
import { ERR_BAD_SEGMENT, ERR_EMPTY_SESSION, WAV_HEADER_BYTES } from './wav';

export const ERR_NO_VAULT = 'minutes.err_no_vault';

export interface ArchiveDeps {
  vaultPath: () => string | null;
  // The merge of the folder's segments, in order, into the Vault file `target`.
  mergeSegments?: (target: string, folder: string, names: readonly string[]) => Promise<unknown>;
  removeSession?: (folder: string) => Promise<void>;
}

export function sessionTitle(m: SessionManifest): string {
  return recordTitle(t(modeLabelKey(m.mode)), m.startedAt);
}

// The WAV's length when every segment is merged.
export function mergedWavBytes(m: SessionManifest): number {
  return WAV_HEADER_BYTES + m.segments.reduce((n, s) => n + s.samples * 2, 0);
}

// Merges the segments into `Zudavod/<title>.wav`; answers its Vault-relative path.
export async function archiveAudio(folder: string, m: SessionManifest, deps: ArchiveDeps): Promise<string> {
  const vault = deps.vaultPath();
  if (!vault) throw new Error(ERR_NO_VAULT);
  if (m.segments.length === 0) throw new Error(ERR_EMPTY_SESSION);
  const rel = `${MINUTES_FOLDER}/${sessionTitle(m)}.wav`;
  try {
    await (deps.mergeSegments ?? mergeSegmentsInto)(vaultAbsolute(vault, rel), folder, m.segments.map((s) => s.file));
  } catch (e) {
    const code = e && typeof e === 'object' && 'code' in e ? (e as { code: unknown }).code : null;
    if (code === 'AUDIO_SEGMENT_INVALID') throw new Error(ERR_BAD_SEGMENT);
    const message = e && typeof e === 'object' && 'message' in e ? (e as { message: unknown }).message : null;
    throw typeof message === 'string' ? new Error(message) : e;
  }
  return rel;
}

// True when the archived WAV is in the Vault with every segment in it.
export async function archiveComplete(vault: string, audioPath: string | null, m: SessionManifest): Promise<boolean> {
  if (!audioPath) return false;
  try {
    const st = await vaultFiles.stat(vaultAbsolute(vault, audioPath));
    if (st.isFile && st.size === mergedWavBytes(m)) return true;
    console.warn(`[Zudavod] archived WAV has ${st.size} bytes, expected ${mergedWavBytes(m)}`);
    return false;
  } catch (e) {
    console.warn('[Zudavod] archived WAV not found:', e);
    return false;
  }
}

// Writes the record note; answers its absolute path. The session folder is removed
// only when the archive is complete, else it stays to be offered again.
export async function sealSession(folder: string, m: SessionManifest, transcript: string, audioPath: string | null, deps: ArchiveDeps): Promise<string> {
  const vault = deps.vaultPath();
  if (!vault) throw new Error(ERR_NO_VAULT);
  const title = sessionTitle(m);
  const note = buildRecordNote({
    title,
    manifest: m,
    modeLabel: t(modeLabelKey(m.mode)),
    notesHeading: t('minutes.archive_notes_heading'),
    transcript,
    audioPath,
  });
  const path = joinPath(vaultAbsolute(vault, MINUTES_FOLDER), `${title}.md`);
  await fileService.writeText(path, note);
  if (await archiveComplete(vault, audioPath, m)) {
    try {
      await (deps.removeSession ?? removeSessionFolder)(folder);
    } catch (e) {
      console.warn('[Zudavod] session folder not removed:', e);
    }
  } else {
    console.warn('[Zudavod] the recording is not whole in the Vault; its session folder stays');
  }
  return path;
}
