import { describe, expect, it } from 'vitest';
import * as tabs from './tabs';
import { AUDIO_ENGINE, facetAssetSurface, facetPreviewSurface, tabLabel } from './surfaces';

const empty: tabs.TabState = { activeFile: null, openTabs: [], tabHistories: {}, fileHistory: [], fileHistoryIndex: -1 };
const open = (...paths: string[]) => paths.reduce((s, p) => tabs.activate(s, p), empty);
const ID_A = 'fac_asset_0f8fad5b-d9cb-469f-a165-70867728950e';
const ID_B = 'fac_asset_7C9E6679-7425-40DE-944B-E07FC1F90AE7';

describe('opening surfaces', () => {
  it('navigates inside the active tab and Back returns to the replaced document', () => {
    let s = tabs.openTab(tabs.openTab(empty, '/v/other.md'), '/v/a.md');
    s = tabs.activate(s, '/v/b.md');
    expect(s.openTabs).toEqual(['/v/other.md', '/v/b.md']);
    expect(tabs.canGoBack(s)).toBe(true);
    s = tabs.goBack(s);
    expect(s.openTabs).toEqual(['/v/other.md', '/v/a.md']);
    expect(s.activeFile).toBe('/v/a.md');
    expect(tabs.canGoForward(s)).toBe(true);
    s = tabs.goForward(s);
    expect(s.activeFile).toBe('/v/b.md');
    expect(tabs.canGoForward(s)).toBe(false);
  });

  it('opens a document next to an active engine tab instead of replacing it', () => {
    let s = tabs.openTab(tabs.openTab(open('/v/a.md'), AUDIO_ENGINE), '/v/c.md');
    s = tabs.activate(s, AUDIO_ENGINE);
    s = tabs.activate(s, '/v/b.md');
    expect(s.openTabs).toEqual(['/v/a.md', AUDIO_ENGINE, '/v/b.md', '/v/c.md']);
  });

  it('activates an already open tab without changing the tabs', () => {
    const s = tabs.openTab(open('/v/a.md'), '/v/b.md');
    const t = tabs.activate(s, '/v/a.md');
    expect(t.openTabs).toEqual(['/v/a.md', '/v/b.md']);
    expect(t.activeFile).toBe('/v/a.md');
    expect(tabs.activate(t, '/v/a.md')).toBe(t);
  });

  it('replaces the last tab when no surface is active, with a fresh history', () => {
    let s = tabs.openTab(open('/v/a.md'), '/v/b.md');
    s = tabs.activate(s, null);
    s = tabs.activate(s, '/v/c.md');
    expect(s.openTabs).toEqual(['/v/a.md', '/v/c.md']);
    expect(s.tabHistories['/v/c.md']).toEqual({ stack: ['/v/c.md'], index: 0 });
  });

  it('keeps 30 entries of one tab history and 50 of the global history', () => {
    const paths = Array.from({ length: 60 }, (_, i) => `/v/${i}.md`);
    const s = open(...paths);
    const h = s.tabHistories['/v/59.md'];
    expect(h.stack).toHaveLength(tabs.TAB_HISTORY_LIMIT);
    expect(h.stack[0]).toBe('/v/30.md');
    expect(h.index).toBe(29);
    expect(s.fileHistory).toHaveLength(tabs.GLOBAL_HISTORY_LIMIT);
    expect(s.fileHistory[0]).toBe('/v/10.md');
  });

  it('drops the forward part of a tab history when navigating after Back', () => {
    let s = open('/v/a.md', '/v/b.md', '/v/c.md');
    s = tabs.goBack(tabs.goBack(s));
    s = tabs.activate(s, '/v/d.md');
    expect(s.tabHistories['/v/d.md']).toEqual({ stack: ['/v/a.md', '/v/d.md'], index: 1 });
  });
});

describe('closing tabs', () => {
  const three = () => tabs.openTab(tabs.openTab(tabs.openTab(empty, '/v/a.md'), '/v/b.md'), '/v/c.md');
  it.each([
    ['the active middle tab activates its right neighbour', '/v/b.md', '/v/c.md'],
    ['the active last tab activates the new last tab', '/v/c.md', '/v/b.md'],
  ])('%s', (_name, closed, next) => {
    const s = tabs.closeTab(tabs.activate(three(), closed), closed);
    expect(s.activeFile).toBe(next);
    expect(s.openTabs).not.toContain(closed);
    expect(s.tabHistories[closed]).toBeUndefined();
  });

  it('leaves no active surface when the last tab closes', () => {
    const s = tabs.closeTab(open('/v/a.md'), '/v/a.md');
    expect(s.openTabs).toEqual([]);
    expect(s.activeFile).toBeNull();
  });
});

describe('Vorir previews', () => {
  it('a new preview replaces the open preview; a pinned asset stays', () => {
    let s = tabs.openFacetPreview(open('/v/a.md'), ID_A);
    expect(s.openTabs).toEqual(['/v/a.md', facetPreviewSurface(ID_A)]);
    s = tabs.openFacetPreview(s, ID_B);
    expect(s.openTabs).toEqual(['/v/a.md', facetPreviewSurface(ID_B)]);
    s = tabs.pinFacetPreview(s, ID_B);
    expect(s.openTabs).toEqual(['/v/a.md', facetAssetSurface(ID_B)]);
    s = tabs.openFacetPreview(s, ID_A);
    expect(s.openTabs).toEqual(['/v/a.md', facetAssetSurface(ID_B), facetPreviewSurface(ID_A)]);
    s = tabs.openFacetPreview(s, ID_B);
    expect(s.activeFile).toBe(facetAssetSurface(ID_B));
  });

  it('reads a malformed facet surface as a document path', () => {
    const s = tabs.activate(tabs.activate(open('/v/a.md'), 'facet:v1:preview:not-an-id'), '/v/b.md');
    expect(s.openTabs).toEqual(['/v/b.md']);
  });
});

describe('tab labels', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    ['/v/Plan.md', 'Plan'],
    ['/v/notes/Report.final.docx', 'Report.final'],
    ['/v/.env', '.env'],
    ['/v/README', 'README'],
    ['/v/图片 1.png', '图片 1'],
    [AUDIO_ENGINE, '<editor.tab_audio_engine>'],
    ['__knowledge_topology__', '<editor.tab_knowledge>'],
    ['__minutes_recording__', '<editor.tab_minutes>'],
    [facetPreviewSurface(ID_A), '<editor.tab_vorir_preview>'],
    [facetAssetSurface(ID_A), '<editor.tab_vorir>'],
  ])('%s shows %s', (surface, label) => {
    expect(tabLabel(surface, t)).toBe(label);
  });
});
