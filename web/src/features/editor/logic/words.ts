// The word count of an editor document, kept per piece of the document tree: an
// edit shares every piece it did not touch with the version before, so counting
// the new version only reads the few pieces on the edited path.
import type { Text } from '@codemirror/state';
import { wordCount } from './blocks';

const counted = new WeakMap<Text, number>();

export function documentWords(doc: Text): number {
  const known = counted.get(doc);
  if (known !== undefined) return known;
  // pieces are whole lines, and words never run across a line break
  const n = doc.children ? doc.children.reduce((sum, c) => sum + documentWords(c), 0) : wordCount(doc.sliceString(0));
  counted.set(doc, n);
  return n;
}
