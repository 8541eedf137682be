// The Files view: the Vault's tree; folders open on click (their children load
// then), files open in the editor. The expansion state is kept per Vault.
import { memo } from 'react';

import { useT } from '../../../platform/i18n';
import { persistTreeExpansionState } from '../../../platform/storage';
import { listFolder } from '../../../platform/vault';
import { EmptyState, Icon } from '../../../ui';
import { useAppStore, type FileNode } from '../../../workbench';

async function toggle(node: FileNode): Promise<void> {
  const s = useAppStore.getState();
  if (!node.isExpanded && !node.children) {
    try {
      s.injectChildren(node.path, await listFolder(node.path, new Set()));
    } catch (e) {
      console.warn('[FileTree] listing failed:', e);
      return;
    }
  } else {
    s.toggleFolder(node.path);
  }
  const after = useAppStore.getState();
  if (after.vaultPath) void persistTreeExpansionState(after.vaultPath, after.fileTree);
}

const Row = memo(function Row({ node, depth }: { node: FileNode; depth: number }) {
  const active = useAppStore((s) => s.activeFile === node.path);
  const openFile = useAppStore((s) => s.openFile);
  return (
    <>
      <button
        className={`tree__row${active ? ' tree__row--active' : ''}`}
        style={{ paddingLeft: 12 + depth * 16 }}
        onClick={() => (node.isDir ? void toggle(node) : openFile(node.path))}
        data-path={node.path}
        title={node.name}
      >
        {node.isDir ? (
          <Icon name="chevron" size={14} className={`tree__caret${node.isExpanded ? ' tree__caret--open' : ''}`} />
        ) : (
          <span className="tree__caret-space" />
        )}
        <Icon name={node.isDir ? (node.isExpanded ? 'folder-open' : 'folder') : 'file'} size={16} />
        <span className="tree__name">{node.name}</span>
      </button>
      {node.isDir && node.isExpanded && node.children?.map((c) => <Row key={c.path} node={c} depth={depth + 1} />)}
    </>
  );
});

export function FilesView() {
  const t = useT();
  const tree = useAppStore((s) => s.fileTree);
  if (tree.length === 0) return <EmptyState icon="files" title={t('sidebar.files_empty_title')} body={t('sidebar.files_empty_body')} />;
  return (
    <div className="tree" id="file-tree" role="tree">
      {tree.map((n) => <Row key={n.path} node={n} depth={0} />)}
    </div>
  );
}

