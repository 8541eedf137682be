// The Tags section under the tree: the first 12 tags, styled by tier.
import { useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useFileTreeUi } from '../state';

export function TagsSection() {
  const t = useT();
  const tags = useFileTreeUi((s) => s.tags);
  const [open, setOpen] = useState(false);
  const [all, setAll] = useState(false);
  if (tags.length === 0) return null;
  const shown = all ? tags : tags.slice(0, 12);
  return (
    <section className={`tags${open ? ' tags--open' : ''}`} id="tags-section">
      <button className="tags__header" onClick={() => setOpen(!open)} aria-expanded={open}>
        <Icon name="chevron" size={12} className={`tree__caret${open ? ' tree__caret--open' : ''}`} />
        <span>{t('sidebar.tags')}</span>
        <span className="tags__count">{tags.length}</span>
      </button>
      {open && (
        <div className="tags__list">
          {shown.map((tag) => (
            <button key={tag.tag} className={`tag tag--tier${tag.tier}`} data-tag={tag.tag} onClick={() => useFileTreeUi.getState().openSearch(`#${tag.tag}`)}>
              #{tag.tag}<span className="tag__n">{tag.count}</span>
            </button>
          ))}
          {tags.length > 12 && (
            <button className="link-btn tags__more" onClick={() => setAll(!all)}>
              {all ? t('sidebar.tags_less') : t('sidebar.tags_more', { count: tags.length - 12 })}
            </button>
          )}
        </div>
      )}
    </section>
  );
}
