import { Fragment } from 'react';

// A card's meta line: every run of digits shown bold (in the accent colour).
export function MetaLine({ text }: { text: string }) {
  const parts = text.split(/(\d+)/);
  return (
    <span className="card__meta">
      {parts.map((p, i) => (/^\d+$/.test(p) ? <b key={i}>{p}</b> : <Fragment key={i}>{p}</Fragment>))}
    </span>
  );
}
