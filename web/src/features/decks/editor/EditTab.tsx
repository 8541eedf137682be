// The Edit tab: the current slide's layout, background and image, its speaker notes,
// and the deck's theme, fonts, header, footer and logo. Every change is a text edit
// of the deck (one undo step each).
import { useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { joinPath, vaultRoot } from '../../../base/paths';
import { plugins } from '../../../platform/ipc';
import { useT } from '../../../platform/i18n';
import { fileService } from '../../../platform/vault';
import { vaultFiles } from '../../../platform/vault/vault-files';
import { useAppStore } from '../../../workbench';
import { PRISM_LOGO_FOLDER } from '../format/assets';
import { removeFrontmatterKey, removeSlideComment, setFrontmatterKey, setSlideComment, setSpeakerNotes } from '../format/edits';
import { CATEGORY_ORDER, getLayoutsByCategory, getLocalizedCategoryName, getCategoryCounts, getLayout, getLocalizedLayoutName } from '../layouts/registry';
import { generativeSlideDropsImage } from '../render/slide-html';
import { getTheme, resolveThemeAlias, THEME_IDS } from '../render/themes';
import { usePrismStore, type AccordionSection, type ImageModel, type SlotPosition } from '../state';
import { LayoutThumb } from './Stage';
import { backgroundValue, fontValue } from './edit-logic';

export const FONT_CHOICES: [string, string][] = [
  ['Cabinet Grotesk', 'sans-serif'], ['Space Grotesk', 'sans-serif'], ['Manrope', 'sans-serif'], ['Inter', 'sans-serif'], ['Helvetica Neue', 'sans-serif'],
  ['SF Pro Display', 'sans-serif'], ['Playfair Display', 'serif'], ['Cormorant Garamond', 'serif'], ['Georgia', 'serif'], ['Archivo Black', 'sans-serif'],
  ['IBM Plex Mono', 'monospace'], ['Courier New', 'monospace'],
];
const SIZES = ['xs', 's', 'm', 'l', 'xl'];
const HF_CHOICES: [string, string][] = [['empty', 'hf_empty'], ['slide_number', 'hf_slide_number'], ['date', 'hf_date'], ['logo', 'hf_logo'], ['custom', 'hf_custom']];
const IMAGE_MODELS: [ImageModel, string][] = [['draft', 'model_draft'], ['artistic', 'model_artistic'], ['corporate', 'model_corporate']];
const IMAGE_EXT = /\.(png|jpe?g|webp|gif)$/i;
const LOGO_EXT = /\.(png|jpe?g|webp|gif|svg)$/i;

const edit = (fn: (text: string) => string) => usePrismStore.getState().editText(fn);
const slideIndex = () => usePrismStore.getState().currentSlideIndex;

function Section({ id, title, children }: { id: AccordionSection; title: string; children: React.ReactNode }) {
  const open = usePrismStore((s) => s.editAccordion[id]);
  const toggle = usePrismStore((s) => s.toggleAccordion);
  return (
    <section className="prism-section prism-acc" data-section={id}>
      <button className="prism-acc__head" aria-expanded={open} onClick={() => toggle(id)}>
        <span>{title}</span>
        <span>{open ? '▾' : '▸'}</span>
      </button>
      {open && <div className="prism-acc__body">{children}</div>}
    </section>
  );
}

function LayoutChooser() {
  const t = useT();
  const layout = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]?.layout ?? 'default');
  const theme = usePrismStore((s) => s.render.theme);
  const [open, setOpen] = useState(false);
  const counts = getCategoryCounts();
  return (
    <section className="prism-section">
      <h3>{t('prism.studio.layout')}</h3>
      <button className="prism-input prism-dropdown" id="prism-layout-dropdown" onClick={() => setOpen(!open)}>{getLocalizedLayoutName(getLayout(layout), t)} ▾</button>
      {open && (
        <div className="prism-layoutlist">
          {CATEGORY_ORDER.map((c, i) => (
            <div key={c}>
              <div className="prism-layoutlist__cat">{getLocalizedCategoryName(c, t)} <span>{counts[c] ?? 0}</span></div>
              {i === 0 && <div className="prism-layoutlist__divider">{t('prism.studio.design_templates')}</div>}
              <div className="prism-layoutlist__grid">
                {getLayoutsByCategory(c).map((l) => (
                  <button
                    key={l.id}
                    className={`prism-picker__item${l.id === layout ? ' prism-picker__item--on' : ''}`}
                    data-layout={l.id}
                    onClick={() => {
                      edit((tx) => setSlideComment(tx, slideIndex(), 'layout', l.id));
                      setOpen(false);
                    }}
                  >
                    <LayoutThumb id={l.id} theme={theme} body={t('prism.studio.layout_sample_body')} />
                    <span>{getLocalizedLayoutName(l, t)}</span>
                  </button>
                ))}
              </div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

function ThemeChooser() {
  const t = useT();
  const current = usePrismStore((s) => resolveThemeAlias(s.currentTheme));
  return (
    <section className="prism-section">
      <h3>{t('prism.studio.theme')}</h3>
      <div className="prism-themes">
        {THEME_IDS.map((id) => {
          const th = getTheme(id);
          return (
            <button key={id} className={`prism-theme${id === current ? ' prism-theme--on' : ''}`} data-theme={id} onClick={() => edit((tx) => setFrontmatterKey(tx, 'theme', id))} style={{ background: th.colors.slideBg, color: th.colors.slideText, fontFamily: th.fonts.heading }}>
              <span style={{ color: th.colors.slideAccent }}>■</span> {th.name}
            </button>
          );
        })}
      </div>
    </section>
  );
}

function Background() {
  const t = useT();
  const bg = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]?.bgColor ?? '');
  const bgImage = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]?.bgImage ?? '');
  const [field, setField] = useState(bg);
  useEffect(() => setField(bg), [bg]);
  const apply = (v: string) => {
    const r = backgroundValue(v);
    if (r === 'remove') edit((tx) => removeSlideComment(tx, slideIndex(), 'bg'));
    else if (r !== null) edit((tx) => setSlideComment(tx, slideIndex(), 'bg', r));
  };
  return (
    <Section id="background" title={t('prism.studio.background')}>
      <div className="prism-row">
        <input type="color" value={/^#[0-9a-f]{6}$/i.test(bg) ? bg : '#111111'} onChange={(e) => apply(e.target.value)} aria-label={t('prism.studio.background_colour')} />
        <input className="prism-input" id="prism-bg-field" value={field} placeholder="#111111" onChange={(e) => { setField(e.target.value); apply(e.target.value); }} />
        <button className="prism-btn" onClick={() => edit((tx) => removeSlideComment(tx, slideIndex(), 'bg'))}>{t('prism.studio.reset')}</button>
      </div>
      <div className="prism-row">
        <button
          className="prism-btn"
          onClick={async () => {
            try {
              const picked = await plugins.dialog.open({ title: t('prism.studio.choose_bg_image'), multiple: false });
              if (typeof picked === 'string' && IMAGE_EXT.test(picked)) edit((tx) => setSlideComment(tx, slideIndex(), 'bg-image', picked));
            } catch (e) {
              console.warn('[Vized] Background image pick failed:', e);
            }
          }}
        >
          {t('prism.studio.bg_image')}
        </button>
        {bgImage && <button className="prism-btn" onClick={() => edit((tx) => removeSlideComment(tx, slideIndex(), 'bg-image'))}>{t('prism.studio.remove_bg_image')}</button>}
      </div>
    </Section>
  );
}

function Fonts() {
  const t = useT();
  const titleFont = usePrismStore((s) => s.titleFont);
  const bodyFont = usePrismStore((s) => s.bodyFont);
  const scale = usePrismStore((s) => s.fontScale);
  const pick = (key: 'title_font' | 'body_font', name: string) => {
    const choice = FONT_CHOICES.find(([n]) => n === name);
    edit((tx) => (choice ? setFrontmatterKey(tx, key, fontValue(choice[0], choice[1])) : removeFrontmatterKey(tx, key)));
  };
  const nameOf = (v: string) => FONT_CHOICES.find(([n]) => v.includes(n))?.[0] ?? '';
  return (
    <Section id="fonts" title={t('prism.studio.fonts')}>
      {(['title_font', 'body_font'] as const).map((key) => (
        <label key={key} className="prism-field">
          <span>{key === 'title_font' ? t('prism.studio.title_font') : t('prism.studio.body_font')}</span>
          <select className="prism-input" value={nameOf(key === 'title_font' ? titleFont : bodyFont)} onChange={(e) => pick(key, e.target.value)}>
            <option value="">{t('prism.studio.theme_default')}</option>
            {FONT_CHOICES.map(([n]) => <option key={n} value={n}>{n}</option>)}
          </select>
        </label>
      ))}
      <div className="prism-seg">
        {SIZES.map((s) => (
          <button key={s} className={`prism-seg__item${scale === s ? ' prism-seg__item--on' : ''}`} onClick={() => edit((tx) => (s === 'm' ? removeFrontmatterKey(tx, 'font_scale') : setFrontmatterKey(tx, 'font_scale', s)))}>
            {s.toUpperCase()}
          </button>
        ))}
      </div>
    </Section>
  );
}

function HeaderFooter({ kind }: { kind: 'header' | 'footer' }) {
  const t = useT();
  // A fresh array each time: compared by its items, else every store change would draw again.
  const values = usePrismStore(useShallow((s) => (kind === 'header' ? [s.headerLeading, s.headerMiddle, s.headerTrailing] : [s.footerLeading, s.footerMiddle, s.footerTrailing])));
  const slots: SlotPosition[] = ['leading', 'middle', 'trailing'];
  const emptyLabel = [t('prism.studio.empty_left'), t('prism.studio.empty_middle'), t('prism.studio.empty_right')];
  const write = (slot: SlotPosition, value: string) => {
    const key = `${kind}_${slot}`;
    const st = usePrismStore.getState();
    if (kind === 'header') st.setHeaderSlot(slot, value);
    else st.setFooterSlot(slot, value);
    edit((tx) => (value === 'empty' ? removeFrontmatterKey(tx, key) : setFrontmatterKey(tx, key, value)));
  };
  return (
    <Section id={kind} title={kind === 'header' ? t('prism.studio.header') : t('prism.studio.footer')}>
      {slots.map((slot, i) => {
        const v = values[i];
        const isCustom = v.startsWith('custom:');
        return (
          <div key={slot} className="prism-field">
            <select className="prism-input" value={isCustom ? 'custom' : v} onChange={(e) => write(slot, e.target.value === 'custom' ? 'custom:' : e.target.value)}>
              {HF_CHOICES.map(([id, label]) => <option key={id} value={id}>{id === 'empty' ? emptyLabel[i] : t(`prism.studio.${label}`)}</option>)}
            </select>
            {isCustom && <input className="prism-input" value={v.slice(7)} onChange={(e) => write(slot, `custom:${e.target.value}`)} placeholder={t('prism.studio.custom_text')} />}
          </div>
        );
      })}
    </Section>
  );
}

function Logo() {
  const t = useT();
  const logoPath = usePrismStore((s) => s.logoPath);
  const logoSize = usePrismStore((s) => s.logoSize);
  const [choices, setChoices] = useState<string[] | null>(null);
  const [shown, setShown] = useState(8);
  const listLogos = async () => {
    const vault = useAppStore.getState().vaultPath;
    if (!vault) return;
    const dir = joinPath(vaultRoot(vault), PRISM_LOGO_FOLDER);
    const files = (await fileService.listFiles(dir, false)).filter((p) => LOGO_EXT.test(p)).sort();
    setChoices(files);
    setShown(8);
  };
  const selectImage = async () => {
    const vault = useAppStore.getState().vaultPath;
    if (!vault) return;
    try {
      const picked = await plugins.dialog.open({ title: t('prism.studio.select_image'), multiple: false });
      if (typeof picked !== 'string' || !LOGO_EXT.test(picked)) return;
      const target = joinPath(joinPath(vaultRoot(vault), PRISM_LOGO_FOLDER), picked.split('/').pop()!);
      // A logo of that name already in the folder is reused, not overwritten.
      if (!(await fileService.exists(target))) {
        const { bytes } = await vaultFiles.readBytes(picked);
        await vaultFiles.mkdir(joinPath(vaultRoot(vault), PRISM_LOGO_FOLDER));
        await vaultFiles.writeBytes(target, bytes);
      }
      edit((tx) => setFrontmatterKey(tx, 'logo_path', target));
    } catch (e) {
      console.warn('[Vized] Logo pick failed:', e);
    }
  };
  return (
    <Section id="logo" title={t('prism.studio.logo')}>
      <div className="prism-hint">{logoPath ? logoPath.split('/').pop() : t('prism.studio.no_logo')}</div>
      <div className="prism-row">
        <button className="prism-btn" onClick={() => void listLogos()}>{t('prism.studio.select_logo')}</button>
        <button className="prism-btn" onClick={() => void selectImage()}>{t('prism.studio.select_image')}</button>
        {logoPath && <button className="prism-btn" onClick={() => edit((tx) => removeFrontmatterKey(tx, 'logo_path'))}>{t('prism.studio.remove_logo')}</button>}
      </div>
      {choices && (
        <div className="prism-loglist">
          {choices.length === 0 && <div className="prism-hint">{t('prism.studio.no_logos_in', { folder: PRISM_LOGO_FOLDER })}</div>}
          {choices.slice(0, shown).map((p) => (
            <button key={p} className="prism-btn" onClick={() => edit((tx) => setFrontmatterKey(tx, 'logo_path', p))}>{p.split('/').pop()}</button>
          ))}
          {choices.length > shown && <button className="prism-btn" onClick={() => setShown(shown + 8)}>{t('prism.studio.more')}</button>}
        </div>
      )}
      <label className="prism-field">
        <span>{t('prism.studio.logo_size', { size: logoSize.toFixed(1) })}</span>
        <input
          type="range"
          min={0.5}
          max={2}
          step={0.1}
          value={logoSize}
          onChange={(e) => {
            const v = Number(e.target.value);
            usePrismStore.getState().setLogoSize(v);
            edit((tx) => (v === 1 ? removeFrontmatterKey(tx, 'logo_size') : setFrontmatterKey(tx, 'logo_size', v.toFixed(1))));
          }}
        />
      </label>
    </Section>
  );
}

function ImageSection() {
  const t = useT();
  const slide = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]);
  const style = usePrismStore((s) => s.imageStyle);
  const setStyle = usePrismStore((s) => s.setImageStyle);
  return (
    <Section id="image" title={t('prism.studio.image')}>
      {slide?.image ? (
        <div className="prism-hint">
          <div className="prism-filename">{slide.image.split('/').pop()}</div>
          {slide.imagePrompt && <div className="prism-hint--dim">{slide.imagePrompt}</div>}
        </div>
      ) : (
        <div className="prism-hint">{t('prism.studio.no_image')}</div>
      )}
      {slide && generativeSlideDropsImage(slide) && <div className="prism-warn">{t('prism.studio.design_drops_image')}</div>}
      <div className="prism-seg">
        {IMAGE_MODELS.map(([id, label]) => (
          <button key={id} className={`prism-seg__item${style === id ? ' prism-seg__item--on' : ''}`} onClick={() => setStyle(id)}>{t(`prism.studio.${label}`)}</button>
        ))}
      </div>
    </Section>
  );
}

function SpeakerNotes() {
  const t = useT();
  const index = usePrismStore((s) => s.currentSlideIndex);
  const notes = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]?.speakerNotes ?? '');
  const [text, setText] = useState(notes);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef<{ index: number; text: string } | null>(null);
  useEffect(() => setText(notes), [notes, index]);
  const write = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const p = pending.current;
    pending.current = null;
    if (p) edit((tx) => setSpeakerNotes(tx, p.index, p.text));
  };
  useEffect(() => () => write(), []);
  return (
    <Section id="speakerNotes" title={t('prism.studio.speaker_notes')}>
      <textarea
        className="prism-input prism-notes"
        id="prism-speaker-notes"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          pending.current = { index, text: e.target.value };
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(write, 400);
        }}
        onBlur={write}
        placeholder={t('prism.studio.notes_placeholder')}
      />
    </Section>
  );
}

export function EditTab() {
  return (
    <div className="prism-edit" id="prism-edit-tab">
      <LayoutChooser />
      <ThemeChooser />
      <Background />
      <Fonts />
      <HeaderFooter kind="header" />
      <HeaderFooter kind="footer" />
      <Logo />
      <ImageSection />
      <SpeakerNotes />
    </div>
  );
}
