// The archive in the Vault: the merged WAV and the record note in `Zudavod/`.
// Everything goes through the Vault's file door; the session folder goes away only
// once the WAV stands in the Vault with the merged length.
import { joinPath, vaultAbsolute } from '../../base/paths';
import { t } from '../../platform/i18n';
import { fileService, vaultFiles } from '../../platform/vault';
import type { SessionManifest } from './manifest';
import { MINUTES_FOLDER, buildRecordNote, modeLabelKey, recordTitle } from './note';
import { readSegmentFile, removeSessionFolder } from './session-io';
import { WAV_HEADER_BYTES, concatPcm16Wavs } from './wav';

export const ERR_NO_VAULT = 'minutes.err_no_vault';

export interface ArchiveDeps {
  vaultPath: () => string | null;
  // Milliseconds of each step, for the benchmark.
  timings?: { readMs: number; mergeMs: number; writeMs: number };
  readSegment?: (folder: string, name: string) => Promise<Uint8Array>;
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
  const read = deps.readSegment ?? readSegmentFile;
  const t0 = performance.now();
  // A few reads at a time: the core reads files on its worker pool.
  const parts: Uint8Array[] = new Array(m.segments.length);
  let next = 0;
  const reader = async () => {
    while (next < m.segments.length) {
      const i = next++;
      parts[i] = await read(folder, m.segments[i].file);
    }
  };
  await Promise.all(Array.from({ length: Math.min(6, m.segments.length) }, reader));
  const t1 = performance.now();
  const wav = concatPcm16Wavs(parts);
  const t2 = performance.now();
  const rel = `${MINUTES_FOLDER}/${sessionTitle(m)}.wav`;
  await vaultFiles.writeRaw(vaultAbsolute(vault, rel), wav, { createParents: true });
  if (deps.timings) Object.assign(deps.timings, { readMs: t1 - t0, mergeMs: t2 - t1, writeMs: performance.now() - t2 });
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
