// The media viewer: images, audio, video and PDF files of the Vault.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { lastComponent } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { Spinner } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { mediaKind, objectUrl } from '../preview/media';
import { mountPdf } from '../preview/pdf';
import { mediaPosition, type MediaPosition } from '../logic/locator';

export function MediaViewer({ path }: { path: string }) {
  const t = useT();
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const name = lastComponent(path);
  useEffect(() => {
    let live = true;
    setUrl(null);
    setFailed(false);
    objectUrl(path).then(
      (u) => live && setUrl(u),
      (e) => {
        console.warn('[Editor] media load failed:', errorText(e));
        if (live) setFailed(true);
      },
    );
    return () => { live = false; };
  }, [path]);
  const kind = mediaKind(path);
  // The position the file was opened at, taken once for the file (renders that follow keep it).
  const taken = useRef<{ path: string; at: MediaPosition } | null>(null);
  if (taken.current?.path !== path) taken.current = { path, at: mediaPosition(useAppStore.getState().consumePendingLocator(path)) };
  const locator = taken.current.at;
  return (
    <div className="media" id="media-viewer">
      <div className="md__header"><div className="md__name">{name}</div></div>
      <div className="media__body">
        {failed ? <div className="media__msg">{t('editor.media_failed', { name })}</div>
          : !url ? <div className="media__msg"><Spinner /> {t('editor.media_loading', { name })}</div>
            : kind === 'image' ? <img className="media__img" src={url} alt={name} />
              : kind === 'audio' ? <audio controls src={url} />
                : kind === 'video' ? <video controls src={url} onLoadedMetadata={(e) => { if (locator?.start) e.currentTarget.currentTime = locator.start; }} />
                  : <PdfPages path={path} page={locator?.page} onError={() => setFailed(true)} />}
      </div>
    </div>
  );
}

function PdfPages({ path, page, onError }: { path: string; page?: number; onError: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [ready, setReady] = useState(false);
  const t = useT();
  useEffect(() => {
    if (!ref.current) return;
    setReady(false);
    const stop = mountPdf(ref.current, path, {
      page,
      onReady: () => setReady(true),
      onError: (e) => {
        console.warn('[Editor] PDF failed:', errorText(e));
        onError();
      },
    });
    const pages = ref.current;
    return () => {
      stop();
      pages.replaceChildren();
    };
  }, [path]); // the locator and the error handler are read when the file opens
  return (
    <div className="media__pdf pdf" id="pdf-view" data-ready={ready ? '1' : undefined}>
      {!ready && <div className="media__msg"><Spinner /> {t('editor.media_loading', { name: lastComponent(path) })}</div>}
      <div className="pdf__pages" ref={ref} />
    </div>
  );
}
