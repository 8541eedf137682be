// Persona: the active system prompt of the open Vault, its text, and adding and
// deleting personas. With the memory persona in charge every change goes to its
// controllers; otherwise the files are written directly and the choice is kept
// under "activePrompt".
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { createPersona, deletePersona, isMemoryPersonaVerticalActive, selectPersona, writePersonaContent } from '../../../platform/settings';
import { engine, useAppStore, useMemoryPersona } from '../../../workbench';
import {
  addPlainPersona, cleanPromptName, deletePlainPersona, listPromptNames, loadPlainPersonas, personaFile, savePlainPersonaContent, selectPlainPersona,
} from '../persona/plain';
import { DEFAULT_PROMPT_CONTENT } from '../persona/rules';
import { FieldLabel, SectionTitle } from './common';


function AddPromptDialog({ onCancel, onSave }: { onCancel: () => void; onSave: (name: string, content: string) => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [content, setContent] = useState('');
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        onCancel();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onCancel]);
  return (
    <div className="settings-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="settings-dialog" role="dialog" aria-modal="true" aria-labelledby="settings-add-prompt-title" id="settings-add-prompt">
        <h3 className="settings-dialog__title" id="settings-add-prompt-title">{t('settings.add_prompt_title')}</h3>
        <p className="settings__hint">{t('settings.add_prompt_hint')}</p>
        <label className="field">
          <FieldLabel>{t('settings.prompt_name')}</FieldLabel>
          <input
            id="settings-add-prompt-name" className="input" autoFocus value={name} placeholder={t('settings.prompt_name_placeholder')}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) onSave(name, content);
            }}
          />
        </label>
        <label className="field">
          <FieldLabel>{t('settings.content')}</FieldLabel>
          <textarea
            id="settings-add-prompt-content" className="input settings__textarea" rows={6} value={content}
            placeholder={t('settings.prompt_content_placeholder')} onChange={(e) => setContent(e.target.value)} spellCheck={false}
          />
        </label>
        <div className="settings-dialog__actions">
          <button className="btn btn--ghost" id="settings-add-prompt-cancel" onClick={onCancel}>{t('settings.cancel_caps')}</button>
          <button className="btn btn--primary" id="settings-add-prompt-save" onClick={() => onSave(name, content)}>{t('settings.save_caps')}</button>
        </div>
      </div>
    </div>
  );
}

export function PersonaSection() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const active = useMemoryPersona((s) => s.activePrompt);
  const systemPrompt = useMemoryPersona((s) => s.systemPrompt);
  const authority = useMemoryPersona((s) => s.personaAuthorityState);
  const [names, setNames] = useState<string[]>([]);
  const [text, setText] = useState(systemPrompt);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [adding, setAdding] = useState(false);
  const [isPrivate, setIsPrivate] = useState(false);
  const vertical = isMemoryPersonaVerticalActive();

  const fail = (what: string, e: unknown) => {
    console.warn(`[Settings] Failed to ${what}:`, errorText(e));
    setFailed(true);
  };

  const reload = useCallback(async () => {
    if (!vault) {
      setNames([]);
      return;
    }
    try {
      if (isMemoryPersonaVerticalActive()) {
        setNames(await listPromptNames(vault).catch(() => []));
        setText(useMemoryPersona.getState().systemPrompt);
      } else {
        const r = await loadPlainPersonas(vault);
        setNames(r.names);
        if (r.content !== null) setText(r.content);
      }
    } catch (e) {
      fail('load prompts', e);
    }
  }, [vault]);

  useEffect(() => {
    void reload();
  }, [reload, active]);

  useEffect(() => {
    setText(systemPrompt);
  }, [systemPrompt]);

  // Whether the active persona's file lies in a private folder (chat then sends no persona).
  useEffect(() => {
    if (!vault || !active) {
      setIsPrivate(false);
      return;
    }
    try {
      setIsPrivate(engine('private-domain').isSanctumPath(personaFile(vault, active)));
    } catch {
      setIsPrivate(true);
    }
  }, [vault, active]);

  const run = async (what: string, op: () => Promise<boolean | void>) => {
    setBusy(true);
    setFailed(false);
    try {
      const ok = await op();
      if (ok === false) setFailed(true);
    } catch (e) {
      fail(what, e);
    } finally {
      setBusy(false);
    }
  };

  const select = (name: string) =>
    run('switch prompt', async () => {
      if (!vault) return;
      if (vertical) {
        const r = await selectPersona(vault, name);
        if (!r.ok) return false;
        setText(useMemoryPersona.getState().systemPrompt);
        return;
      }
      setText(await selectPlainPersona(vault, name));
    });

  const saveContent = () =>
    run('save prompt content', async () => {
      if (!vault || !active || text === systemPrompt) return;
      if (vertical) return (await writePersonaContent(vault, active, text)).ok;
      await savePlainPersonaContent(vault, active, text);
    });

  const add = (rawName: string, rawContent: string) => {
    const name = cleanPromptName(rawName);
    if (name === '' || !vault) return;
    void run('add prompt', async () => {
      if (vertical) {
        const r = await createPersona(vault, name, rawContent === '' ? DEFAULT_PROMPT_CONTENT : rawContent);
        if (!r.ok) return false;
      } else {
        await addPlainPersona(vault, rawName, rawContent, names);
      }
      setAdding(false);
      await reload();
    });
  };

  const remove = () =>
    run('delete prompt', async () => {
      if (!vault || !active) return;
      if (vertical) {
        const r = await deletePersona(vault, active);
        if (!r.ok) return false;
        await reload();
        return;
      }
      setNames(await deletePlainPersona(vault, active));
    });

  const openFile = () => {
    if (!vault || !active) return;
    useAppStore.getState().openFile(personaFile(vault, active));
    useAppStore.getState().setSettingsOpen(false);
  };

  const locked = busy || authority === 'poisoned';
  return (
    <div className="settings__section" id="settings-persona">
      <SectionTitle>[{t('settings.section_persona')}]</SectionTitle>
      <FieldLabel>{t('settings.system_prompt')}</FieldLabel>
      <div className="settings__persona-row">
        <select
          id="settings-persona-select" className="input" value={names.includes(active) ? active : ''} disabled={busy || !vault}
          onChange={(e) => void select(e.target.value)} aria-label={t('settings.system_prompt')}
        >
          {!names.includes(active) && <option value="" disabled>{active || '—'}</option>}
          {names.map((n) => <option key={n} value={n}>{n}</option>)}
        </select>
        <button className="icon-btn settings__icon-action" id="settings-persona-add" title={t('settings.add_prompt')} aria-label={t('settings.add_prompt')}
          disabled={busy || !vault} onClick={() => setAdding(true)}><Icon name="plus" size={16} /></button>
        {names.length > 1 && (
          <button className="icon-btn settings__icon-action" id="settings-persona-delete" title={t('settings.delete_prompt')}
            aria-label={t('settings.delete_prompt')} disabled={busy} onClick={() => void remove()}><Icon name="trash" size={16} /></button>
        )}
      </div>
      <label className="field">
        <FieldLabel>{t('settings.content')}</FieldLabel>
        <textarea
          id="settings-persona-content" className="input settings__textarea" rows={4} value={text} spellCheck={false}
          placeholder={t('settings.persona_placeholder')} disabled={locked || !vault}
          onChange={(e) => setText(e.target.value)} onBlur={() => void saveContent()}
        />
      </label>
      <button className="settings__link" id="settings-persona-open" onClick={openFile} disabled={!vault || !names.includes(active)}>
        ↗ {t('settings.open_prompt_file')}
      </button>
      {isPrivate && <p className="settings__hint settings__hint--warn" id="settings-persona-private">{t('settings.persona_private')}</p>}
      {failed && <p className="form-error" role="alert" id="settings-persona-failed">{t('settings.persona_failed')}</p>}
      {adding && <AddPromptDialog onCancel={() => setAdding(false)} onSave={add} />}
    </div>
  );
}
