// One member of a project: a preview of an image, what the member is (the title
// of its analysis crystal, else its name, and its path), the analysis itself or
// the start of the file's text, the other projects that hold it, and opening it.
import { useEffect, useMemo, useState } from 'react';
import { baseName, vaultAbsolute, vaultRelative } from '../../base/paths';
import { stripFrontMatter } from '../../base/document';
import { useT } from '../../platform/i18n';
import { mediaKind, objectUrl } from '../../platform/media';
import { renderMarkdown } from '../../platform/render/markdown';
import { parseFrontmatter } from '../../platform/vault/file-service';
import { vaultFiles } from '../../platform/vault/vault-files';
import { Icon } from '../../ui';
import { projects as P, service, useAppStore } from '../../workbench';

export const MD_PREVIEW_CHARS = 8000;
export const TEXT_PREVIEW_CHARS = 2000;
const TEXT_EXT = /\.(md|markdown|txt|csv|json|xml|ya?ml|html?|log|tex|rst|org)$/i;

export interface MemberAnalysis {
  title: string | null;
  tags: string[];
  body: string;
  crystallized: boolean;
}

export type MemberInfo =
  | { kind: 'analysis'; analysis: MemberAnalysis }
  | { kind: 'text'; text: string }
  | { kind: 'none' };

const stringList = (v: unknown): string[] => (Array.isArray(v) ? v : typeof v === 'string' && v.trim() ? [v] : []).map(String).map((s) => s.trim()).filter(Boolean);

// The analysis a crystal's text holds: its title, tags and body; "Crystallized"
// unless its status says it is still ore.
export function crystalAnalysis(text: string): MemberAnalysis {
  const fm = parseFrontmatter(text);
  const title = typeof fm.title === 'string' && fm.title.trim() ? fm.title.trim() : null;
  const status = typeof fm.status === 'string' ? fm.status.trim().toLowerCase() : '';
  return { title, tags: stringList(fm.tags), body: stripFrontMatter(text).trim(), crystallized: status !== 'ore' && P.isCrystalText(text) };
}

// What the detail shows for a member: its analysis crystal (one derived from it,
// or the member itself when it is a crystal), else the start of its text.
export async function memberInfo(vault: string, rel: string, md: readonly string[]): Promise<MemberInfo> {
  const abs = vaultAbsolute(vault, rel);
  const derive = service('derived-crystals');
  const found = derive
    ? await derive({ vaultPath: vault, relPaths: [rel], basenameCounts: P.markdownBasenameCounts(md) }).catch(() => null)
    : null;
  const crystal = found?.paths.find((p) => vaultRelative(vault, p) !== rel) ?? null;
  if (crystal) {
    const text = await vaultFiles.readText(crystal).then((r) => r.content, () => null);
    if (text !== null) return { kind: 'analysis', analysis: crystalAnalysis(text) };
  }
  if (!TEXT_EXT.test(rel)) return { kind: 'none' };
  const text = await vaultFiles.readText(abs).then((r) => r.content, () => null);
  if (text === null) return { kind: 'none' };
  if (P.isMarkdownPath(rel)) {
    if (P.isCrystalText(text)) return { kind: 'analysis', analysis: crystalAnalysis(text) };
    return { kind: 'text', text: stripFrontMatter(text).slice(0, MD_PREVIEW_CHARS) };
  }
  return { kind: 'text', text: text.slice(0, TEXT_PREVIEW_CHARS) };
}

export function MemberDetail({ vault, path, others, onBack }: { vault: string; path: string; others: readonly P.Project[]; onBack(): void }) {
  const t = useT();
  const [info, setInfo] = useState<MemberInfo | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const abs = vaultAbsolute(vault, path);
  useEffect(() => {
    let live = true;
    setInfo(null);
    void P.vaultMarkdownPaths(vault)
      .then((md) => memberInfo(vault, path, md))
      .catch(() => ({ kind: 'none' }) as MemberInfo)
      .then((i) => live && setInfo(i));
    if (mediaKind(abs) === 'image') void objectUrl(abs).then((u) => live && setImage(u), () => undefined);
    return () => {
      live = false;
    };
  }, [vault, path, abs]);
  const analysis = info?.kind === 'analysis' ? info.analysis : null;
  const html = useMemo(() => (analysis ? renderMarkdown(analysis.body, 'note') : ''), [analysis]);

  return (
    <div className="pj pj-member" id="member-detail" data-member={path}>
      <div className="pj-head">
        <button className="pj-back" onClick={onBack} id="member-back">
          <Icon name="back" size={14} /> {t('core.projects_member_back')}
        </button>
      </div>
      <div className="pj-list">
        {image && <img className="pj-member__image" src={image} alt={baseName(path)} />}
        <section className="pj-member__what">
          <div className="pj-member__label">{t('core.projects_what_this_is')}</div>
          <div className="pj-member__title">{analysis?.title ?? baseName(path)}</div>
          <div className="pj-member__path">{path}</div>
        </section>
        {info === null && <div className="pj-state">{t('core.projects_unfolding')}</div>}
        {analysis && (
          <section className="pj-member__analysis">
            {analysis.tags.length > 0 && (
              <div className="pj-member__tags">
                {analysis.tags.map((tag) => (
                  <span className="pj-chip" key={tag}>#{tag}</span>
                ))}
              </div>
            )}
            <div className="pj-member__label">
              {t('core.projects_analysis')}
              <span className={`pj-badge${analysis.crystallized ? ' pj-badge--crystal' : ''}`}>{t(analysis.crystallized ? 'core.projects_crystallized' : 'core.projects_ore')}</span>
            </div>
            <div className="md-body pj-member__body" dangerouslySetInnerHTML={{ __html: html }} />
          </section>
        )}
        {info?.kind === 'text' && <pre className="pj-member__text">{info.text}</pre>}
        {info?.kind === 'none' && <div className="pj-state">{t('core.projects_no_analysis')}</div>}
        {others.length > 0 && (
          <section className="pj-member__others">
            <div className="pj-member__label">{t('core.projects_also_in')}</div>
            {others.map((p) => (
              <span className="pj-chip" key={p.id}>{p.title}</span>
            ))}
          </section>
        )}
        <button className="btn btn--primary" id="member-open" onClick={() => useAppStore.getState().openFile(abs)}>{t('core.projects_open_editor')}</button>
      </div>
    </div>
  );
}
