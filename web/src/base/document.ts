// Facts read off a Markdown document's text that several surfaces need alike:
// its body without front matter, its title, its main script's language, and a
// portable file name made from a title.

// The note without its YAML front matter, which is data of the note and not
// part of the printed document.
export function stripFrontMatter(markdown: string): string {
  return markdown.replace(/^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/, '');
}

// The first heading's text, else the file name without its extension, else "document".
export function documentTitle(markdown: string, filePath: string | null): string {
  const body = stripFrontMatter(markdown);
  const m = /^\s{0,3}#{1,6}\s+(.+?)\s*#*\s*$/m.exec(body);
  if (m && m[1].trim()) return m[1].trim();
  const name = (filePath ?? '').split(/[\\/]/).pop() ?? '';
  return name.replace(/\.[^.]*$/, '') || 'document';
}

// The language tag of the first script found among kana, hangul, CJK ideographs
// and Arabic; "en" otherwise.
export function inferLanguage(text: string): string {
  if (/[\u3040-\u30ff\u31f0-\u31ff]/.test(text)) return 'ja';
  if (/[\uac00-\ud7af\u1100-\u11ff\u3130-\u318f]/.test(text)) return 'ko';
  if (/[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/.test(text)) return 'zh-CN';
  if (/[\u0600-\u06ff\u0750-\u077f]/.test(text)) return 'ar';
  return 'en';
}

// The title with path-unsafe characters as spaces, trimmed, no leading or
// trailing dots, at most 128 characters; "document" when nothing is left.
export function suggestedBasename(title: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = title.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, ' ').trim();
  const cut = Array.from(cleaned).slice(0, 128).join('').trim().replace(/^\.+|\.+$/g, '').trim();
  return cut || 'document';
}
