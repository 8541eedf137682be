// Forging: a note or a media file of the Vault is sent to the cloud service, which
// composes the crystal; the crystal is stored as it comes, in a file of its own that
// nothing else has the name of, and the source note is marked and stamped. Pending
// edits of the note are written first, and the note is read again before it is
// rewritten: its markers change only when its text is still the one that was sent.
import { errorText } from '../../../base/async';
import { randomHex } from '../../../base/encoding';
import { bytesToBase64 } from '../../../platform/vault';
import { CLOUD_PATHS, cloudFetch, type CloudSettings } from '../../../platform/cloud';
import { engine, flushPendingEdits } from '../../../workbench';
import { VaultCoreAdapter, type IndexedFile } from './adapter';
import { patchFrontmatter, readFrontmatterLoose } from './frontmatter';
import { citedMarkers, crystallizedStamp, keepCitedMarkers, preMarkParagraphs } from './markers';
import { CRYSTAL_FOLDER, generateCrystalFilename, numberedVariant, relativeCrystalPath } from './paths';

export const MEDIA_SOURCE: Record<string, { source: 'image' | 'audio' | 'pdf'; mime: string }> = {
  jpg: { source: 'image', mime: 'image/jpeg' },
  jpeg: { source: 'image', mime: 'image/jpeg' },
  png: { source: 'image', mime: 'image/png' },
  heic: { source: 'image', mime: 'image/heic' },
  webp: { source: 'image', mime: 'image/webp' },
  gif: { source: 'image', mime: 'image/gif' },
  mp3: { source: 'audio', mime: 'audio/mpeg' },
  m4a: { source: 'audio', mime: 'audio/mp4' },
  wav: { source: 'audio', mime: 'audio/wav' },
  aac: { source: 'audio', mime: 'audio/aac' },
  ogg: { source: 'audio', mime: 'audio/ogg' },
  flac: { source: 'audio', mime: 'audio/flac' },
  pdf: { source: 'pdf', mime: 'application/pdf' },
};

export const MEDIA_LIMIT = 20 * 1024 * 1024;

export const NOTICE = {
  private: '⬡ Private content never goes to the cloud — crystallization stays off here until on-device models land.',
  tooLarge: '⬡ File too large (>20MB) for auto-crystallization.',
  media: '⬡ Crystallizing multimodal file... Forging memory.',
  empty: '⬡ File is empty, nothing to crystallize.',
  note: '⬡ Crystallizing... Forging memory.',
  tooLong: '⬡ File too long for auto-crystallization. Marked for manual review.',
  forged: (name: string) => `⬡ Crystal forged: ${name}`,
  failed: (msg: string) => `⬡ Crystallization failed: ${msg}`,
};

export type Trigger = 'single' | 'batch';

export interface ForgeSettings extends CloudSettings {
  outputLanguage?: string;
}

export interface ForgeArgs {
  activeFile: string;
  vaultPath: string;
  settings: ForgeSettings;
  onStatus?: (text: string, persistent: boolean) => void;
  trigger?: Trigger;
  syncEditor?: boolean;
}

export interface ForgeResult {
  crystalPath: string | null;
  lastStatus: string;
}

export function guessSourceType(baseLower: string): 'voice' | 'screenshot' | 'auto' | 'manual' {
  if (/voice|audio|录音/.test(baseLower)) return 'voice';
  if (/screenshot|截图/.test(baseLower)) return 'screenshot';
  if (/black_hole|ufo_|sarvok_/.test(baseLower)) return 'auto';
  return 'manual';
}

export const crystalEventId = () => `crystal_${randomHex(16)}`;

interface CrystallizeAnswer {
  status: string;
  crystal_markdown?: string;
  code?: string;
  message?: string;
}

async function postCrystallize(settings: ForgeSettings, body: Record<string, unknown>): Promise<CrystallizeAnswer> {
  const res = await cloudFetch(settings, CLOUD_PATHS.crystallize, { body });
  const text = await res.text();
  if (!res.ok) return { status: 'error', message: `HTTP ${res.status}: ${text.slice(0, 200)}` };
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === 'object' ? (v as CrystallizeAnswer) : { status: 'error', message: 'Unknown error' };
  } catch {
    return { status: 'error', message: text.slice(0, 200) || 'Unknown error' };
  }
}

// Writes the crystal under a name nothing has yet (a numbered variant when taken).
async function writeCrystal(adapter: VaultCoreAdapter, sourceName: string, markdown: string): Promise<string> {
  const name = generateCrystalFilename(sourceName);
  for (let n = 1; n <= 100; n++) {
    const rel = `${CRYSTAL_FOLDER}/${numberedVariant(name, n)}`;
    try {
      await adapter.create(rel, markdown);
      return rel;
    } catch (e) {
      if ((e as { code?: string }).code !== 'VAULT_FILE_EXISTS') throw e;
    }
  }
  throw new Error('No free crystal file name');
}

// Marks the source after forging: cited markers (only when its text is the one that
// was sent), `mmc_status`, and the stamp; written over the bytes it was read from.
async function markSource(adapter: VaultCoreAdapter, rel: string, sent: string, crystal: string, crystalRel: string): Promise<void> {
  for (let attempt = 0; attempt < 3; attempt++) {
    await flushPendingEdits();
    const { content, revision } = await adapter.readWithRevision(rel);
    const unchanged = content === sent;
    const marked = unchanged ? keepCitedMarkers(content, citedMarkers(crystal)) : content;
    const next = patchFrontmatter(marked, { mmc_status: 'crystallized' }) + crystallizedStamp(new Date(), crystalRel.replace(/\.md$/, ''));
    try {
      await adapter.modify(rel, next, revision);
      return;
    } catch (e) {
      if ((e as { code?: string }).code !== 'VAULT_FILE_REVISION_CONFLICT') throw e;
    }
  }
  throw new Error('The note kept changing; it was not marked');
}

async function markForReview(adapter: VaultCoreAdapter, rel: string): Promise<void> {
  await adapter.updateFrontmatter(rel, () => ({ mmc_status: 'manual_review' }));
}

// Crystallizes one file of the adapter's index; answers the crystal's Vault-relative
// path (null when nothing was forged) and the last notice.
export async function crystallizeFile(
  adapter: VaultCoreAdapter,
  file: IndexedFile,
  settings: ForgeSettings,
  trigger: Trigger,
  notify: (text: string, persistent: boolean) => void,
): Promise<string | null> {
  const privateDomain = engine('private-domain');
  const abs = adapter.abs(file.path);
  const originBase = { output_language: settings.outputLanguage || 'en', trigger, mmc_event_id: crystalEventId(), vault_context: { namespace: 'master' } };
  if (privateDomain.isSanctumPath(abs)) {
    notify(NOTICE.private, false);
    return null;
  }
  const media = MEDIA_SOURCE[file.extension];
  const isNote = file.extension === 'md';
  let sent = '';
  let answer: CrystallizeAnswer;
  try {
    if (media) {
      if (file.size > MEDIA_LIMIT) {
        notify(NOTICE.tooLarge, false);
        return null;
      }
      const read = await privateDomain.readBytesForCloud(abs);
      if (read.blocked) {
        notify(NOTICE.private, false);
        return null;
      }
      if (read.bytes.length > MEDIA_LIMIT) {
        notify(NOTICE.tooLarge, false);
        return null;
      }
      notify(NOTICE.media, true);
      answer = await postCrystallize(settings, {
        file_data: bytesToBase64(read.bytes),
        mime_type: media.mime,
        filename: file.name,
        source_type: media.source,
        origin_path: file.path,
        ...originBase,
      });
    } else {
      await flushPendingEdits();
      const read = await privateDomain.readTextForCloud(abs);
      if (read.blocked) {
        notify(NOTICE.private, false);
        return null;
      }
      sent = read.content;
      if (sent.trim() === '') {
        notify(NOTICE.empty, false);
        return null;
      }
      const fm = readFrontmatterLoose(sent);
      const sourceType = typeof fm.mmc_source_type === 'string' && fm.mmc_source_type ? fm.mmc_source_type : guessSourceType(file.name.toLowerCase());
      notify(NOTICE.note, true);
      answer = await postCrystallize(settings, {
        content: preMarkParagraphs(sent),
        filename: file.name,
        source_type: sourceType,
        origin_path: file.path.replace(/\.md$/, ''),
        ...originBase,
      });
    }
  } catch (e) {
    notify(NOTICE.failed(errorText(e)), false);
    return null;
  }
  if (answer.status !== 'success' || typeof answer.crystal_markdown !== 'string' || answer.crystal_markdown === '') {
    const msg = answer.message || 'Unknown error';
    if (isNote && (answer.code === 'TOO_LONG' || msg.includes('TOO_LONG'))) {
      await markForReview(adapter, file.path).catch((e) => console.warn('[Crystal] manual-review mark failed:', errorText(e)));
      notify(NOTICE.tooLong, false);
    } else notify(NOTICE.failed(msg), false);
    return null;
  }
  try {
    const crystalRel = await writeCrystal(adapter, file.name, answer.crystal_markdown);
    if (isNote) await markSource(adapter, file.path, sent, answer.crystal_markdown, crystalRel);
    const drive = engine('index-drive');
    for (const p of isNote ? [crystalRel, file.path] : [crystalRel]) {
      await drive.refreshCrystalIndexPath(adapter.abs(p)).catch((e: unknown) => console.warn('[Crystal] index refresh failed:', errorText(e)));
    }
    notify(NOTICE.forged(crystalRel.slice(CRYSTAL_FOLDER.length + 1)), false);
    return crystalRel;
  } catch (e) {
    notify(NOTICE.failed(errorText(e)), false);
    return null;
  }
}

export async function forgeCrystal(args: ForgeArgs): Promise<ForgeResult> {
  const adapter = new VaultCoreAdapter(args.vaultPath);
  await adapter.init();
  const rel = relativeCrystalPath(args.vaultPath, args.activeFile);
  const file = adapter.getFileMeta(rel);
  if (!file) throw new Error(`File not found in vault index: ${rel}`);
  let lastStatus = '';
  const crystalRel = await crystallizeFile(adapter, file, args.settings, args.trigger ?? 'single', (text, persistent) => {
    lastStatus = text;
    args.onStatus?.(text, persistent);
  });
  // The editor follows the note on disk by itself when it holds no unsaved edits,
  // and the note's edits were written before it was read.
  return { crystalPath: crystalRel, lastStatus };
}
