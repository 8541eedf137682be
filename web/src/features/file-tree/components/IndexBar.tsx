// The embedding index's bar under the file tree: "Indexing…" while a run reports
// progress, "Indexed" once it ended with every file done; the counts and the share.
import { useT } from '../../../platform/i18n';
import { useAppStore, useIndexDrive } from '../../../workbench';

// 0 for nothing to do, 100 once done, else the floor of the share but at most 99.
export function indexPercent(current: number, total: number): number {
  if (total <= 0) return 0;
  if (current >= total) return 100;
  return Math.min(99, Math.floor((current / total) * 100));
}

const grouped = (n: number) => n.toLocaleString();

export function EmbeddingIndexBar() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const p = useIndexDrive((s) => s.embeddingIndexProgress);
  if (!p || p.vaultPath !== vault) return null;
  const pct = indexPercent(p.current, p.total);
  const done = !p.running && p.current >= p.total;
  return (
    <div className="index-bar" id="embedding-index-bar" role="status">
      <div className="index-bar__line">
        <span>{done ? t('sidebar.index_bar_done') : t('sidebar.index_bar_running')}</span>
        <span className="index-bar__counts">{grouped(p.current)} / {grouped(p.total)} · {pct}%</span>
      </div>
      <div className="index-bar__track"><div className="index-bar__fill" style={{ width: `${pct}%` }} /></div>
    </div>
  );
}
