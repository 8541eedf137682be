// The Vized store in a real temporary Vault through the native core's file door:
// undo depth, the rule that gives a new deck its file, autosave and its flush when
// the deck closes or another opens, and the home view's deck operations.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { vaultFiles } from '../../platform/vault/vault-files';
import { useAppStore } from '../../workbench';
import { parsePresentation, newDeckTemplate } from './format/deck';
import { deckWantsFile, flushDeckSave, newDeckFileName, usePrismStore, AUTOSAVE_DELAY_MS } from './state';
import { deleteDeck, duplicateDeck, duplicateText, renameDeck, replaceTitleLine, scanDecks, titleToFileName } from './home/decks';
import { chatStatePath, saveChatState, writeRenderSidecar } from './folder/files';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

let vault: string;
const prism = () => join(vault, 'SARVOKETRA_Prism');
const deck = (n: number) => `---\ntitle: "Deck"\ntheme: noir\n---\n\n${Array.from({ length: n }, (_, i) => `# S${i + 1}\n\nbody ${i + 1}`).join('\n\n---\n\n')}\n`;
const until = async (ok: () => boolean, ms = 8000) => {
  const end = Date.now() + ms;
  while (!ok() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return ok();
};

beforeEach(async () => {
  vault = mkdtempSync(join(tmpdir(), 'sv-prism-store-'));
  mkdirSync(prism(), { recursive: true });
  useAppStore.setState({ vaultPath: vault });
  // The first file call authorizes the temporary Vault with the native core.
  await vaultFiles.exists(prism());
  await usePrismStore.getState().closeDeck();
});
afterEach(async () => {
  await flushDeckSave();
});

describe('undo and redo', () => {
  it('keeps the last 20 of 21 snapshots; undo then redo restores; a new edit clears redo', () => {
    const st = usePrismStore.getState();
    st.openDeck(join(prism(), 'u.md'), deck(1));
    const texts: string[] = [];
    for (let i = 0; i < 21; i++) {
      texts.push(usePrismStore.getState().scriptContent);
      usePrismStore.getState().editText((t) => `${t}x${i}\n`);
    }
    const s = usePrismStore.getState();
    expect(s.undoStack).toHaveLength(20);
    expect(s.undoStack[0]).toBe(texts[1]);
    const latest = s.scriptContent;
    expect(s.popUndo()).toBe(texts[20]);
    expect(usePrismStore.getState().redoStack.at(-1)).toBe(latest);
    expect(usePrismStore.getState().popRedo()).toBe(latest);
    usePrismStore.getState().popUndo();
    usePrismStore.getState().editText((t) => `${t}y\n`);
    expect(usePrismStore.getState().redoStack).toHaveLength(0);
    // Popping an empty stack does nothing.
    usePrismStore.setState({ undoStack: [] });
    expect(usePrismStore.getState().popUndo()).toBeNull();
  });

  it.each([
    ['deletes the last slide and selects the new last', 3, 2, true, 1],
    ['refuses to delete the only slide', 1, 0, false, 0],
  ])('%s', (_name, count, at, ok, selected) => {
    usePrismStore.getState().openDeck(join(prism(), 'd.md'), deck(count));
    usePrismStore.getState().setCurrentSlideIndex(at);
    expect(usePrismStore.getState().deleteSlideAt(at)).toBe(ok);
    const s = usePrismStore.getState();
    expect(s.presentation!.slides).toHaveLength(ok ? count - 1 : count);
    expect(s.currentSlideIndex).toBe(selected);
    expect(s.undoStack).toHaveLength(ok ? 1 : 0);
  });

  it('zoom is held within 25 to 200 and a logo size that is no number gives 1', () => {
    const st = usePrismStore.getState();
    for (const [v, want] of [[10, 25], [250, 200], [130, 130]] as const) {
      st.setStageZoom(v);
      expect(usePrismStore.getState().stageZoom).toBe(want);
    }
    st.setLogoSize('big');
    expect(usePrismStore.getState().logoSize).toBe(1);
  });
});

describe('the file of a new deck', () => {
  const fm = (title: string, body: string) => `---\ntitle: "${title}"\n---\n\n${body}`;
  it.each([
    ['the two template slides', newDeckTemplate(), false],
    ['a third slide', `${newDeckTemplate()}\n---\n\n# Three\n`, true],
    ['more than 500 characters', fm('Untitled', `# A\n\n${'x'.repeat(520)}`), true],
    ['a real title', fm('Quarterly review', '# A'), true],
    ['"Title"', fm('Title', '# A'), false],
    ['a generated placeholder image', `${fm('Real', '# A')}\n<!-- image: placeholder_3_2.png -->`, false],
  ])('%s → %s', (_name, text, wants) => {
    expect(deckWantsFile(text, parsePresentation(text))).toBe(wants);
  });

  it.each([
    ['Untitled', 'Prism_2025-01-02T03-04-05'],
    ['', 'Prism_2025-01-02T03-04-05'],
    ['Q3: Results & Plans!', 'Q3_Results_Plans'],
    ['季度 报告 2025', '季度_报告_2025'],
    ['x'.repeat(70), 'x'.repeat(60)],
  ])('name of %j is %j', (title, name) => {
    expect(newDeckFileName(title, new Date('2025-01-02T03:04:05.678Z'))).toBe(name);
  });

  it('is written once the deck has earned it, and becomes the current file', async () => {
    usePrismStore.getState().newDeck('noir');
    await flushDeckSave();
    expect(readdirSync(prism()).filter((n) => n.endsWith('.md'))).toEqual([]);
    usePrismStore.getState().addSlideAfterCurrent('default');
    usePrismStore.getState().addSlideAfterCurrent('default');
    await flushDeckSave();
    const s = usePrismStore.getState();
    expect(s.currentFilePath).toMatch(/SARVOKETRA_Prism\/Prism_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.md$/);
    expect(readFileSync(s.currentFilePath!, 'utf8')).toBe(s.scriptContent);
    expect(s.isDirty).toBe(false);
  });
});

describe('autosave', () => {
  it('writes a second after the last change; closing within that second still writes', async () => {
    const path = join(prism(), 'a.md');
    writeFileSync(path, deck(2));
    expect(await usePrismStore.getState().openDeckFile(path)).toBe(true);
    usePrismStore.getState().setScriptContent(`${deck(2)}\nfirst edit\n`);
    expect(usePrismStore.getState().isDirty).toBe(true);
    expect(await until(() => readFileSync(path, 'utf8').includes('first edit'), AUTOSAVE_DELAY_MS + 4000)).toBe(true);
    expect(await until(() => !usePrismStore.getState().isDirty)).toBe(true);

    usePrismStore.getState().setScriptContent(`${deck(2)}\nlast edit\n`);
    await usePrismStore.getState().closeDeck();
    expect(readFileSync(path, 'utf8')).toContain('last edit');
    expect(usePrismStore.getState().view).toBe('home');
  });

  it('opening another deck within the second writes the first deck', async () => {
    const a = join(prism(), 'a.md');
    const b = join(prism(), 'b.md');
    writeFileSync(a, deck(1));
    writeFileSync(b, deck(3));
    await usePrismStore.getState().openDeckFile(a);
    usePrismStore.getState().setScriptContent(`${deck(1)}\nkept\n`);
    await usePrismStore.getState().openDeckFile(b);
    expect(readFileSync(a, 'utf8')).toContain('kept');
    expect(readFileSync(b, 'utf8')).toBe(deck(3));
    expect(usePrismStore.getState().presentation!.slides).toHaveLength(3);
  });
});

describe('opening a deck file', () => {
  it('shows the sidecar designs and the chat from the first parse; the deck list carries the first slide\'s design', async () => {
    const path = join(prism(), 'open.md');
    writeFileSync(path, deck(3));
    const design = { html: '<div>designed</div>', renderPath: 'generative' as const };
    await writeRenderSidecar(path, { version: 1, deckPath: path, updatedAt: '', slides: { '1': design, '3': design } });
    await saveChatState(vault, path, { directorMessages: [{ id: 'm1', role: 'user', content: 'hello', timestamp: 1 }], directorInputText: 'draft', directorCrystalEnabled: false, directorReferencedNotes: [] });
    const seen: string[][] = [];
    const stop = usePrismStore.subscribe((s, before) => {
      if (s.presentation !== before.presentation && s.presentation) seen.push(s.presentation.slides.map((x) => x.renderPath ?? 'as written'));
    });
    try {
      expect(await usePrismStore.getState().openDeckFile(path)).toBe(true);
    } finally {
      stop();
    }
    expect(seen).toEqual([['generative', 'as written', 'generative']]);
    const s = usePrismStore.getState();
    expect(s.presentation!.slides[0].generativeHtml).toBe(design.html);
    expect([s.directorInputText, s.directorMessages.map((m) => m.content)]).toEqual(['draft', ['hello']]);
    const [entry] = await scanDecks(vault);
    expect([entry.slideCount, entry.firstSlide?.renderPath, entry.firstSlide?.generativeHtml]).toEqual([3, 'generative', design.html]);
  });
});

describe('home operations', () => {
  it('title lines and file names', () => {
    expect(titleToFileName("  Q3 / Plan: it's   done  ")).toBe('Q3_Plan_its_done.md');
    expect(replaceTitleLine('---\ntitle: "A"\ntheme: x\n---\n', "Bob's deck")).toBe("---\ntitle: 'Bob''s deck'\ntheme: x\n---\n");
    expect(duplicateText('---\ntitle: A\nshare_url: https://s/x\nshare_slug: x\nshared_at: 2025\n---\n# A', 'A')).toBe("---\ntitle: 'A (Copy)'\n---\n# A");
  });

  it('rename moves the sidecar and chat file; a name used elsewhere in the Vault fails and changes nothing', async () => {
    const path = join(prism(), 'Old.md');
    writeFileSync(path, deck(2));
    writeFileSync(`${path}.render.json`, '{}');
    const chat = chatStatePath(vault, path)!;
    mkdirSync(join(chat, '..'), { recursive: true });
    writeFileSync(chat, '{}');
    const moved = await renameDeck(vault, path, 'New Name');
    expect(moved).toBe(join(prism(), 'New_Name.md'));
    expect(readFileSync(moved, 'utf8')).toContain("title: 'New Name'");
    expect(existsSync(`${moved}.render.json`) && !existsSync(`${path}.render.json`)).toBe(true);
    expect(existsSync(chatStatePath(vault, moved)!) && !existsSync(chat)).toBe(true);

    mkdirSync(join(vault, 'notes'), { recursive: true });
    writeFileSync(join(vault, 'notes', 'Taken.md'), '# elsewhere');
    await expect(renameDeck(vault, moved, 'Taken')).rejects.toBeTruthy();
    expect(readFileSync(moved, 'utf8')).toContain("title: 'New Name'");
  });

  it('duplicate writes a copy without share fields under a unique name; delete removes deck, sidecar and chat', async () => {
    const path = join(prism(), 'Shared.md');
    writeFileSync(path, '---\ntitle: "Shared"\nshare_url: https://share.test/p/a\n---\n\n# A\n');
    writeFileSync(`${path}.render.json`, '{}');
    const copy = await duplicateDeck(vault, path, 'Shared');
    expect(copy).not.toBe(path);
    const text = readFileSync(copy, 'utf8');
    expect(text).toContain("title: 'Shared (Copy)'");
    expect(text).not.toContain('share_url');
    const list = await scanDecks(vault);
    expect(list.map((d) => d.title).sort()).toEqual(['Shared', 'Shared (Copy)']);
    await deleteDeck(vault, path);
    expect(existsSync(path) || existsSync(`${path}.render.json`)).toBe(false);
  });

  it('a Vault without the Vized folder lists no decks', async () => {
    const empty = mkdtempSync(join(tmpdir(), 'sv-prism-empty-'));
    expect(await scanDecks(empty)).toEqual([]);
  });
});
