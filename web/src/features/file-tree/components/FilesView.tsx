// The Files view: header (New, Sort), the virtualized tree, tags and menus.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent as RMouseEvent, type ReactElement } from 'react';
import { flushSync } from 'react-dom';
import { extOf, stemOf } from '../logic/filters';
import { canDropOnTarget } from '../logic/ops';
import { isCrystalPath } from '../logic/crystal';
import { lastComponent, parentPath } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon, Spinner } from '../../../ui';
import { DROP_PRIORITY, slot, useAppStore, useDropZone, type FileNode } from '../../../workbench';
import * as ops from '../actions';
import { markTreePainted } from '../marks';
import { useFileTreeUi, type FileTreeUiState } from '../state';
import { bySlot, flattenTree, renderBlock, renderedRows, ROW_HEIGHT, type Row } from './rows';
import { ContextMenu } from './ContextMenu';
import { EmbeddingIndexBar } from './IndexBar';
import { TagsSection } from './TagsSection';

const SYSTEM_ICONS: Record<string, string> = { SARVOKETRA: 'spark', SARVOKETRA_Audio: 'audio', SARVOKETRA_Prism: 'prism' };
const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);

function iconFor(node: FileNode): string {
  if (node.isDir) return SYSTEM_ICONS[node.name] ?? (node.isExpanded ? 'folder-open' : 'folder');
  if (isCrystalPath(node.path)) return 'spark';
  if (node.path.includes('/SARVOKETRA/system-prompts/')) return 'memory';
  const ext = extOf(node.name);
  if (['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'].includes(ext)) return 'facet';
  if (['wav', 'mp3', 'ogg', 'm4a', 'aac', 'flac', 'aiff', 'opus'].includes(ext)) return 'audio';
  return 'file';
}

// The rows' icons, one element for each kind: a row refilled with a node of the same
// kind hands React the same element, which it skips without rendering the icon again.
const rowIcons = new Map<string, ReactElement>();
function rowIcon(name: string, size: number, className: string): ReactElement {
  const key = `${name} ${size} ${className}`;
  let icon = rowIcons.get(key);
  if (!icon) rowIcons.set(key, (icon = <Icon name={name} size={size} className={className} />));
  return icon;
}

function RenameField({ node }: { node: FileNode }) {
  const error = useFileTreeUi((s) => s.renameError);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const dot = node.isDir ? -1 : node.name.lastIndexOf('.');
    el.setSelectionRange(0, dot > 0 ? dot : node.name.length);
  }, [node]);
  const confirm = async () => {
    if (done.current || !ref.current) return;
    done.current = true;
    const ok = await ops.rename(node.path, ref.current.value);
    if (!ok) done.current = false;
  };
  return (
    <span className="tree__rename">
      <input
        ref={ref}
        className="tree__rename-input"
        defaultValue={node.name}
        id="tree-rename"
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) void confirm();
          if (e.key === 'Escape') useFileTreeUi.getState().set({ renaming: null, renameError: null });
          e.stopPropagation();
        }}
        onBlur={() => void confirm()}
        onClick={(e) => e.stopPropagation()}
      />
      {error && <span className="tree__rename-error" role="alert">{error}</span>}
    </span>
  );
}

// What a row shows besides its node; the tree reads it from the stores once for all rows.
interface RowState {
  active: boolean;
  selected: boolean;
  renaming: boolean;
  loading: boolean;
  dropping: boolean;
}

// A row holds no store subscription of its own: a row whose props stay the same is
// skipped, and one refilled for another node renders without scheduling effects.
const TreeRow = memo(function TreeRow({ row, top, emptyLabel, active, selected, renaming, loading, dropping }: { row: Row; top: number; emptyLabel: string } & RowState) {
  const { node, depth } = row;
  const style = { top, height: ROW_HEIGHT, paddingLeft: 20 + 22 * depth - 14 };
  if (row.kind === 'empty') {
    return <div className="tree__row tree__row--empty" style={style}>{emptyLabel}</div>;
  }
  const ext = extOf(node.name);
  const onClick = (e: RMouseEvent) => {
    if (e.button !== 0) return;
    const files = useFileTreeUi.getState();
    if (isMac ? e.metaKey : e.ctrlKey) {
      files.toggleSelection(node.path);
      return;
    }
    if (files.selectedPaths.size) files.clearSelection();
    if (node.isDir) void ops.toggleFolder(node);
    else useAppStore.getState().openFile(node.path);
  };
  return (
    <div
      className={`tree__row${active ? ' tree__row--active' : ''}${selected ? ' tree__row--selected' : ''}${dropping ? ' tree__row--drop' : ''}`}
      style={style}
      role="treeitem"
      aria-expanded={node.isDir ? !!node.isExpanded : undefined}
      data-path={node.path}
      data-dir={node.isDir ? '1' : undefined}
      title={node.path}
      onClick={onClick}
      onContextMenu={(e) => {
        e.preventDefault();
        useFileTreeUi.getState().set({ menu: { target: { kind: node.isDir ? 'folder' : 'file', path: node.path }, x: e.clientX, y: e.clientY } });
      }}
    >
      {node.isDir ? (
        loading ? <Spinner /> : rowIcon('chevron', 14, node.isExpanded ? 'tree__caret tree__caret--open' : 'tree__caret')
      ) : (
        <span className="tree__caret-space" />
      )}
      {rowIcon(iconFor(node), 16, node.isDir ? 'tree__icon tree__icon--dir' : 'tree__icon')}
      {renaming ? (
        <RenameField node={node} />
      ) : (
        <>
          <span className="tree__name">{node.isDir ? node.name : stemOf(node.name)}</span>
          {!node.isDir && ext && ext !== 'md' && ext !== 'txt' && <span className="tree__badge">{ext.toUpperCase()}</span>}
          {node.isDir && !node.isExpanded && node.children && node.children.length > 0 && (
            <span className="tree__count">{node.children.length}</span>
          )}
        </>
      )}
    </div>
  );
});

// Drags inside the tree: armed on press, started after 5 pixels.
function useTreeDrag(container: React.RefObject<HTMLDivElement | null>, vault: string | null) {
  const [label, setLabel] = useState<{ name: string; x: number; y: number } | null>(null);
  useEffect(() => {
    const el = container.current;
    if (!el || !vault) return;
    let armed: { path: string; x: number; y: number } | null = null;
    let active = false;
    const targetAt = (x: number, y: number): string | null => {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !el.contains(hit)) return null;
      const row = hit.closest<HTMLElement>('[data-path]');
      if (row?.dataset.dir) return row.dataset.path ?? null;
      return vault;
    };
    const end = () => {
      armed = null;
      active = false;
      setLabel(null);
      document.body.classList.remove('is-grabbing');
      useFileTreeUi.getState().set({ dropTarget: null, dragging: null });
    };
    const down = (e: MouseEvent) => {
      if (e.button !== 0) return;
      const row = (e.target as HTMLElement).closest<HTMLElement>('[data-path]');
      if (!row || row.querySelector('input')) return;
      armed = { path: row.dataset.path!, x: e.clientX, y: e.clientY };
    };
    const move = (e: MouseEvent) => {
      if (!armed) return;
      if (!active && Math.abs(e.clientX - armed.x) <= 5 && Math.abs(e.clientY - armed.y) <= 5) return;
      active = true;
      document.body.classList.add('is-grabbing');
      setLabel({ name: lastComponent(armed.path), x: e.clientX, y: e.clientY });
      const target = targetAt(e.clientX, e.clientY);
      useFileTreeUi.getState().set({ dragging: armed.path, dropTarget: target && canDropOnTarget(armed.path, target) ? target : null });
    };
    const up = (e: MouseEvent) => {
      if (armed && active) {
        const target = targetAt(e.clientX, e.clientY);
        const src = armed.path;
        if (target && canDropOnTarget(src, target)) void ops.moveTo(src, target);
        // a drag is not a click
        const swallow = (c: Event) => { c.stopPropagation(); c.preventDefault(); };
        window.addEventListener('click', swallow, { capture: true, once: true });
        setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
      }
      end();
    };
    el.addEventListener('mousedown', down);
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    window.addEventListener('blur', end);
    return () => {
      el.removeEventListener('mousedown', down);
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      window.removeEventListener('blur', end);
    };
  }, [container, vault]);
  return label;
}

// The rows are rendered in the scroll event itself (so each frame paints once,
// with the rows it shows) and only when the view enters another block of rows
// (`renderedRows`); each row keeps its slot (its index modulo the rows that fit)
// and its place among the rows (`bySlot`), so scrolling moves and refills the rows
// that left the view instead of making new ones or reordering them.
// Store selectors of the tree, defined once: a selector made anew on each render
// makes React schedule an effect on each render, and the tree renders on each scroll.
const selectActive = (s: { activeFile: string | null }) => s.activeFile;
const selectSelected = (s: FileTreeUiState) => s.selectedPaths;
const selectSaveScroll = (s: FileTreeUiState) => s.saveScrollTop;
const selectRenaming = (s: FileTreeUiState) => s.renaming;
const selectLoading = (s: FileTreeUiState) => s.loading;
const selectDropTarget = (s: FileTreeUiState) => s.dropTarget;

function VirtualTree({ rows, vault, emptyLabel }: { rows: Row[]; vault: string | null; emptyLabel: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ row: 0, height: 600 });
  const height = useRef(600);
  const saveScroll = useFileTreeUi(selectSaveScroll);
  const activeFile = useAppStore(selectActive);
  const selectedPaths = useFileTreeUi(selectSelected);
  const renaming = useFileTreeUi(selectRenaming);
  const loadingPaths = useFileTreeUi(selectLoading);
  const dropTarget = useFileTreeUi(selectDropTarget);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.scrollTop = useFileTreeUi.getState().scrollTop;
    const measure = () => {
      const row = renderBlock(el.scrollTop);
      setView((v) => (v.row === row && v.height === height.current ? v : { row, height: height.current }));
    };
    const ro = new ResizeObserver((entries) => {
      height.current = entries[entries.length - 1].contentRect.height || 600;
      measure();
    });
    height.current = el.clientHeight || 600;
    measure();
    ro.observe(el);
    const onScroll = () => flushSync(measure);
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      ro.disconnect();
      el.removeEventListener('scroll', onScroll);
    };
  }, []);
  useEffect(() => () => { if (ref.current) saveScroll(ref.current.scrollTop); }, [saveScroll]);
  const label = useTreeDrag(ref, vault);
  useEffect(() => { if (rows.length) markTreePainted(); }, [rows.length]);
  const rootDrop = dropTarget !== null && dropTarget === vault;
  const ext = useRef<HTMLDivElement>(null);
  const [extTarget, setExtTarget] = useState<string | null>(null);
  const folderAt = (p: { x: number; y: number }) => {
    const hit = document.elementFromPoint(p.x, p.y)?.closest<HTMLElement>('[data-path]');
    if (!hit || !vault) return vault;
    return hit.dataset.dir ? hit.dataset.path! : parentPath(hit.dataset.path!);
  };
  useDropZone({
    ref: ext,
    priority: DROP_PRIORITY.sidebar,
    onOver: (p) => setExtTarget(folderAt(p)),
    onLeave: () => setExtTarget(null),
    onDrop: (paths, p) => {
      setExtTarget(null);
      const folder = folderAt(p);
      if (folder) void ops.importExternal(paths, folder);
    },
  });
  const { first, last, slots } = renderedRows(rows.length, view.row, view.height);
  return (
    <div className={`tree-wrap${rootDrop || (extTarget && extTarget === vault) ? ' tree-wrap--drop' : ''}`} ref={ext}>
      <div
        className="tree"
        id="file-tree"
        role="tree"
        ref={ref}
        onContextMenu={(e) => {
          if ((e.target as HTMLElement).closest('[data-path]') || !vault) return;
          e.preventDefault();
          useFileTreeUi.getState().set({ menu: { target: { kind: 'root', path: vault }, x: e.clientX, y: e.clientY } });
        }}
      >
        <div className="tree__spacer" style={{ height: rows.length * ROW_HEIGHT }}>
          {bySlot(first, last, slots).map((i) => {
            const row = rows[i];
            return (
              <TreeRow
                key={i % slots}
                row={row}
                top={i * ROW_HEIGHT}
                emptyLabel={emptyLabel}
                active={activeFile === row.node.path}
                selected={selectedPaths.has(row.node.path)}
                renaming={renaming === row.node.path}
                loading={loadingPaths.has(row.node.path)}
                dropping={dropTarget === row.node.path}
              />
            );
          })}
        </div>
      </div>
      {label && <div className="drag-label" style={{ left: label.x + 12, top: label.y + 8 }}>{label.name}</div>}
    </div>
  );
}

const SORT_GROUPS: string[][] = [['name-asc', 'name-desc'], ['modified-new', 'modified-old'], ['created-new', 'created-old']];

function HeaderMenu({ kind, onClose }: { kind: 'new' | 'sort'; onClose: () => void }) {
  const t = useT();
  const mode = useFileTreeUi((s) => s.sortMode);
  useEffect(() => {
    const close = (e: MouseEvent) => { if (!(e.target as HTMLElement).closest('.files__menu')) onClose(); };
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [onClose]);
  if (kind === 'new') {
    return (
      <div className="menu files__menu" role="menu">
        <button className="menu__item" role="menuitem" id="menu-new-file" onClick={() => { onClose(); void ops.newFile(); }}>{t('sidebar.new_file')}</button>
        <button className="menu__item" role="menuitem" id="menu-new-folder" onClick={() => { onClose(); void ops.newFolder(); }}>{t('sidebar.new_folder')}</button>
      </div>
    );
  }
  return (
    <div className="menu files__menu files__menu--right" role="menu">
      {SORT_GROUPS.map((g, i) => (
        <div key={i} className="menu__group">
          {g.map((m) => (
            <button key={m} className="menu__item" role="menuitemradio" aria-checked={m === mode} onClick={() => { onClose(); void ops.setSort(m); }}>
              <span className="menu__check">{m === mode && <Icon name="check" size={14} />}</span>
              {t(`sidebar.sort_${m.replace('-', '_')}`)}
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}

export function FilesView() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const tree = useFileTreeUi((s) => s.fileTree);
  const toast = useFileTreeUi((s) => s.toast);
  const [menu, setMenu] = useState<'new' | 'sort' | null>(null);
  const rows = useMemo(() => flattenTree(tree), [tree]);
  const closeMenu = useCallback(() => setMenu(null), []);
  const Status = slot('files-status');
  return (
    <div className="files" id="files-view">
      <div className="files__header">
        <div className="files__title">{vault ? lastComponent(vault) : ''}</div>
        <div className="files__actions">
          <button className="icon-btn" id="files-new" title={t('sidebar.new')} aria-label={t('sidebar.new')} onClick={() => setMenu(menu === 'new' ? null : 'new')}>
            <Icon name="plus" size={16} />
          </button>
          <button className="icon-btn" id="files-sort" title={t('sidebar.sort')} aria-label={t('sidebar.sort')} onClick={() => setMenu(menu === 'sort' ? null : 'sort')}>
            <Icon name="sort" size={16} />
          </button>
        </div>
        {menu && <HeaderMenu kind={menu} onClose={closeMenu} />}
      </div>
      {tree.length === 0 ? (
        <EmptyState icon="files" title={t('sidebar.files_empty_title')} body={t('sidebar.files_empty_body')} />
      ) : (
        <VirtualTree rows={rows} vault={vault} emptyLabel={t('sidebar.folder_empty')} />
      )}
      {Status && <Status />}
      <EmbeddingIndexBar />
      <TagsSection />
      <ContextMenu />
      {toast && <div className="ft-toast" role="status" id="files-toast">{toast}</div>}
    </div>
  );
}
