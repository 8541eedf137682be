import { describe, expect, it } from 'vitest';
import { engine, loadEngine, replaceEngine } from './registry';
import { isSanctumPath, isSanctumSetReady } from '../platform/private-domain';
import { cloudAccess } from './credentials';
import { getIsotopeInjection, readIsotopes } from './soul';

describe('replacing a shared engine', () => {
  it('overlays only the given operations and puts back, in order, what each replacement hid', () => {
    expect(engine('private-domain').isSanctumPath).toBe(isSanctumPath);
    const undoOuter = replaceEngine('private-domain', { isSanctumPath: () => true });
    const undoInner = replaceEngine('private-domain', { isSanctumSetReady: () => false });
    expect(engine('private-domain').isSanctumPath('/v/a.md')).toBe(true);
    expect(engine('private-domain').isSanctumSetReady()).toBe(false);
    expect(engine('credentials').cloudAccess).toBe(cloudAccess);
    undoInner();
    expect(engine('private-domain').isSanctumPath('/v/a.md')).toBe(true);
    expect(engine('private-domain').isSanctumSetReady).toBe(isSanctumSetReady);
    undoOuter();
    expect(engine('private-domain').isSanctumPath).toBe(isSanctumPath);
  });

  it('loads an engine kept out of the first screen when asked for, with a replacement made before over it until undone', async () => {
    const undo = replaceEngine('soul', { getIsotopeInjection: () => 'replaced' });
    const soul = await loadEngine('soul');
    expect(soul.getIsotopeInjection('/v')).toBe('replaced');
    expect(soul.readIsotopes).toBe(readIsotopes);
    undo();
    expect((await loadEngine('soul')).getIsotopeInjection).toBe(getIsotopeInjection);
    expect((await loadEngine('retrieval')).SearchService).toBeDefined();
    expect((await loadEngine('credentials')).cloudAccess).toBe(cloudAccess);
  });
});
