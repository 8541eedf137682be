// The files a user message carries in the history's assets folder: one shows as
// an inline image, an audio player or a card; several as a strip.
import { useEffect, useState } from 'react';
import { Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { assetsDir, base64ToBytes } from '../chat-panel/attachments';

import { vaultFs } from '../../../platform/vault/vault-files';
export interface AssetRef {
  label: string;
  file: string; // the name in the assets folder
  image: boolean;
}

const TYPES: Record<string, string> = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml', bmp: 'image/bmp',
  m4a: 'audio/mp4', mp4: 'audio/mp4', webm: 'audio/webm', ogg: 'audio/ogg', wav: 'audio/wav', mp3: 'audio/mpeg', aac: 'audio/aac', flac: 'audio/flac',
};
const kindOf = (file: string) => {
  const type = TYPES[file.slice(file.lastIndexOf('.') + 1).toLowerCase()] ?? '';
  return type.startsWith('image/') ? 'image' : type.startsWith('audio/') ? 'audio' : 'file';
};

const urls = new Map<string, Promise<string>>();
function assetUrl(path: string): Promise<string> {
  let p = urls.get(path);
  if (!p) {
    p = vaultFs.readFile(path).then((data) => {
      const type = TYPES[path.slice(path.lastIndexOf('.') + 1).toLowerCase()] ?? 'application/octet-stream';
      return URL.createObjectURL(new Blob([base64ToBytes(data) as BlobPart], { type }));
    });
    p.catch(() => urls.delete(path));
    urls.set(path, p);
  }
  return p;
}

function Attachment({ asset, vault, single }: { asset: AssetRef; vault: string; single: boolean }) {
  const [url, setUrl] = useState<string | null>(null);
  const path = `${assetsDir(vault)}/${asset.file}`;
  const kind = kindOf(asset.file);
  useEffect(() => {
    let live = true;
    if (kind !== 'file') assetUrl(path).then((u) => live && setUrl(u), () => undefined);
    return () => {
      live = false;
    };
  }, [path, kind]);
  if (kind === 'image' && url) return <img className={`chat-attach__image${single ? '' : ' chat-attach__image--strip'}`} src={url} alt={asset.label} title={asset.label} />;
  if (kind === 'audio' && url) return <audio className="chat-attach__audio" controls src={url} title={asset.label} />;
  return (
    <span className="chat-attach__card" title={asset.file}>
      <Icon name={kind === 'audio' ? 'audio' : 'file'} />
      {asset.label}
    </span>
  );
}

export function MessageAttachments({ assets }: { assets: readonly AssetRef[] }) {
  const vault = useAppStore((s) => s.vaultPath);
  if (!vault || assets.length === 0) return null;
  return (
    <div className={`chat-attach${assets.length > 1 ? ' chat-attach--strip' : ''}`}>
      {assets.map((a, i) => (
        <Attachment key={`${a.file}-${i}`} asset={a} vault={vault} single={assets.length === 1} />
      ))}
    </div>
  );
}
