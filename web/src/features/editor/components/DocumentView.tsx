// A document's text, as read through the file plug-in, read-only: documents
// the text editor does not open.
import { useEffect, useState } from 'react';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { Spinner } from '../../../ui';
import { useEditorTypography } from '../../../workbench';
import { useEditorUi } from '../state';

import { vaultFs } from '../../../platform/vault/vault-files';
export function DocumentView({ path }: { path: string }) {
  const t = useT();
  const content = useEditorUi((s) => s.activeFileContent);
  const fontSize = useEditorTypography((s) => s.editorFontSize);
  const lineHeight = useEditorTypography((s) => s.editorLineHeight);
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  useEffect(() => {
    let live = true;
    setState('loading');
    vaultFs.readTextFile(path).then(
      (text) => {
        if (!live) return;
        useEditorUi.getState().setActiveFileContent(text);
        setState('ready');
      },
      (e) => {
        if (!live) return;
        console.warn('[Editor] read failed:', errorText(e));
        useEditorUi.getState().setActiveFileContent('');
        setState('failed');
      },
    );
    return () => {
      live = false;
    };
  }, [path]);
  if (state === 'loading') return <div className="doc doc--loading"><Spinner /> {t('common.loading')}</div>;
  return (
    <article className="doc" id="document-view" style={{ fontSize, lineHeight }}>
      {state === 'failed' && <div className="doc__notice">{t('editor.read_failed')}</div>}
      <pre className="doc__text">{content}</pre>
    </article>
  );
}
