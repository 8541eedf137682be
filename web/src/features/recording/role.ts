// The Zudavod role of a note from its text.
import { parseMinutesDocMeta, type MinutesRole } from './list';

export function classifyMinutesRoleOf(text: string): MinutesRole | null {
  if (!text.startsWith('---')) return null;
  return parseMinutesDocMeta(text).role;
}
