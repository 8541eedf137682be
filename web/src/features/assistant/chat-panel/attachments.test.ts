import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearSanctumRoots, setSanctumRoots } from '../../../platform/private-domain';
import { admitExternalPaths, attachmentReference, MAX_EXTERNAL_FILE_BYTES, photoTargetSize, storedAttachmentName, storeExternalAttachment } from './attachments';
import { assemblePickedContext, composeUserMessage } from './context';
import type { SelectedItem } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let dir = '';
let vault = '';
let outside = '';
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'sv-attach-'));
  vault = join(dir, 'Vault');
  outside = join(dir, 'Downloads');
  mkdirSync(join(vault, 'Diary'), { recursive: true });
  mkdirSync(outside);
  setSanctumRoots([join(vault, 'Diary')], vault);
});
afterEach(() => {
  clearSanctumRoots();
  rmSync(dir, { recursive: true, force: true });
});

const item = (name: string, fileType: SelectedItem['fileType'], path = join(outside, name)): SelectedItem => ({ type: 'external', path, name, fileType });

describe('what the composer takes', () => {
  it('refuses private and oversized files, skips folders and links, and tells Vault files from outside ones', async () => {
    writeFileSync(join(vault, 'Diary', 'secret.md'), 'x');
    writeFileSync(join(vault, 'plan.md'), 'x');
    writeFileSync(join(outside, 'photo.png'), 'x');
    writeFileSync(join(outside, 'exact.bin'), '');
    truncateSync(join(outside, 'exact.bin'), MAX_EXTERNAL_FILE_BYTES);
    writeFileSync(join(outside, 'huge.mov'), '');
    truncateSync(join(outside, 'huge.mov'), MAX_EXTERNAL_FILE_BYTES + 1);
    symlinkSync(join(vault, 'Diary', 'secret.md'), join(outside, 'innocent.md'));
    const { items, notices } = await admitExternalPaths(
      [join(vault, 'Diary', 'secret.md'), join(vault, 'plan.md'), join(outside, 'photo.png'), join(outside, 'exact.bin'), join(outside, 'huge.mov'), outside, join(outside, 'innocent.md')],
      vault,
    );
    expect(items.map((i) => [i.type, i.name, i.fileType])).toEqual([
      ['file', 'plan.md', 'md'],
      ['external', 'photo.png', 'image'],
      ['external', 'exact.bin', 'other'],
    ]);
    expect(notices).toEqual(['Private files stay on this device and were not added.', 'File too large: huge.mov']);
  });
});

describe('how attachments are stored and referenced', () => {
  it('scales photos wider than 1200 pixels down to 1200, keeping the ratio', () => {
    expect([[800, 600], [1200, 900], [2400, 1200], [4032, 3024], [5000, 1]].map(([w, h]) => photoTargetSize(w, h))).toEqual([
      { width: 800, height: 600 },
      { width: 1200, height: 900 },
      { width: 1200, height: 600 },
      { width: 1200, height: 900 },
      { width: 1200, height: 1 },
    ]);
  });

  it('names and references each kind', () => {
    const cases: [string, SelectedItem['fileType'], boolean, string, string][] = [
      ['Beach.PNG', 'image', true, 'img_42.jpg', '![Beach.PNG](<assets/img_42.jpg>)'],
      ['memo.m4a', 'audio', false, 'audio_42.m4a', '[🎙 Voice](<assets/audio_42.m4a>)'],
      ['recording', 'audio', false, 'audio_42.webm', '[🎙 Voice](<assets/audio_42.webm>)'],
      ['report.pdf', 'pdf', false, 'file_42.pdf', '[report.pdf](<assets/file_42.pdf>)'],
      ['blob', 'other', false, 'file_42.bin', '[blob](<assets/file_42.bin>)'],
    ];
    for (const [name, fileType, reencoded, stored, ref] of cases) {
      expect(storedAttachmentName({ name, fileType }, 42, reencoded)).toBe(stored);
      expect(attachmentReference({ name, fileType }, stored)).toBe(ref);
    }
    expect(attachmentReference({ name: 'scan.heic.png', fileType: 'image' }, null)).toBe('[📷 scan.heic.png]');
  });

  it('stores a re-encoded photo as JPEG and sends that; a photo it cannot re-encode is sent as it was and named only', async () => {
    writeFileSync(join(outside, 'photo.png'), Buffer.from('PNG-BYTES'));
    writeFileSync(join(outside, 'broken.png'), Buffer.from('NOT-AN-IMAGE'));
    writeFileSync(join(outside, 'memo.m4a'), Buffer.from('AUDIO'));
    const jpeg = Buffer.from('JPEG-BYTES').toString('base64');
    const reencode = async (name: string) => (name === 'photo.png' ? jpeg : null);
    const items = [item('photo.png', 'image'), item('broken.png', 'image'), item('memo.m4a', 'audio'), item('gone.pdf', 'pdf')];
    const store = (v: string, i: SelectedItem, ms?: number) => storeExternalAttachment(v, i, ms, reencode);
    const picked = await assemblePickedContext(items, 'gpt-x', vault, store);
    const assets = join(vault, 'SARVOKETRA/history/assets');
    const stored = readdirSync(assets).sort();
    expect(stored).toHaveLength(2);
    const [audio, photo] = stored;
    expect(photo).toMatch(/^img_\d+\.jpg$/);
    expect(readFileSync(join(assets, photo), 'utf8')).toBe('JPEG-BYTES');
    expect(audio).toMatch(/^audio_\d+\.m4a$/);
    expect(picked.files.map((f) => [f.name, f.type, f.mimeType, Buffer.from(f.data, 'base64').toString()])).toEqual([
      ['photo.png', 'jpg', 'image/jpeg', 'JPEG-BYTES'],
      ['broken.png', 'png', 'image/png', 'NOT-AN-IMAGE'],
      ['memo.m4a', 'm4a', 'audio/mp4', 'AUDIO'],
    ]);
    expect(picked.unsent).toEqual({ sanctum: 0, oversize: 0, unreadable: 1 });
    expect(composeUserMessage('Look', items, picked.sentPaths, vault, picked.unsent, picked.stored)).toBe(
      [`![photo.png](<assets/${photo}>)`, '[📷 broken.png]', `[🎙 Voice](<assets/${audio}>)`, 'Look', '<!-- sarvoketra:unsent unreadable:1 -->'].join('\n'),
    );
  });
});
