import { describe, expect, it } from 'vitest';
import { engine, replaceEngine } from './registry';
import { isSanctumPath, isSanctumSetReady } from '../platform/private-domain';
import { cloudAccess } from './credentials';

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
});
