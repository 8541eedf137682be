// The `document.export` source: the whole current text of one Vault document, read
// page by page and checked to be one consistent snapshot, and the export arguments
// the trusted client assembles around it. The model names only a path and a format.
import { documentTitle, inferLanguage, suggestedBasename } from '../../../base/document';
import { sha256Hex } from '../../../base/encoding';
import { invoke } from '../../../platform/ipc';
import { SHA256_REVISION, isPlainObject } from './contract';

export const DOCUMENT_EXPORT_TOOL_DESCRIPTION =
  'Export one already-located Vault text document as PDF or DOCX. Pass its Vault-relative path and desired format directly; the trusted client re-reads the complete current document and supplies hashes, safety policy and the correct macOS/iOS delivery mode. Do not search manuals for export parameters.';

const TEMPLATES = ['sovereign', 'academica', 'executive', 'legal', 'manuscript', 'technical', 'editorial', 'cn-business'];
const PAPER = ['a4', 'us-letter', 'a5', 'b5'];

export const DOCUMENT_EXPORT_PARAMETERS = {
  type: 'object',
  additionalProperties: false,
  required: ['source', 'format'],
  properties: {
    source: {
      type: 'object',
      additionalProperties: false,
      required: ['source_ref'],
      properties: { source_ref: { type: 'string', minLength: 1, maxLength: 512 } },
    },
    format: { type: 'string', enum: ['pdf', 'docx'] },
    render: {
      type: 'object',
      additionalProperties: false,
      properties: {
        template: { type: 'string', enum: TEMPLATES, default: 'sovereign' },
        paper_size: { type: 'string', enum: PAPER, default: 'a4' },
      },
    },
    delivery: {
      type: 'object',
      additionalProperties: false,
      properties: { suggested_basename: { type: 'string', minLength: 1, maxLength: 128 } },
    },
  },
} as const;

export const MAX_EXPORT_BYTES = 1_048_576;

// An NFC POSIX path relative to the Vault root: no leading "/", no "..", no "//", no "\" or NUL.
export function isExportSourceRef(v: unknown): v is string {
  return (
    typeof v === 'string' &&
    v.length >= 1 &&
    v.length <= 512 &&
    v === v.normalize('NFC') &&
    !v.startsWith('/') &&
    !v.includes('//') &&
    !/[\\\0]/.test(v) &&
    !v.split('/').includes('..')
  );
}

export interface ExportSnapshot {
  markdown: string;
  path: string;
  revision: string;
}

export type PageReader = (path: string, lineStart: number) => Promise<unknown>;

export const nativePageReader =
  (vaultPath: string): PageReader =>
  (path, lineStart) =>
    invoke('vault_read_for_ai', {
      vaultPath,
      request: { path, line_start: lineStart, max_lines: 2000, max_bytes: MAX_EXPORT_BYTES },
    });


// The whole document, or an error text saying why it is not one trustworthy snapshot.
export async function readExportSnapshot(read: PageReader, sourceRef: string): Promise<ExportSnapshot | string> {
  let line = 1;
  let markdown = '';
  let revision: string | null = null;
  let path: string | null = null;
  for (;;) {
    let page: unknown;
    try {
      page = await read(sourceRef, line);
    } catch (e) {
      return `the document could not be read (${isPlainObject(e) && typeof e.message === 'string' ? e.message : String(e)})`;
    }
    if (!isPlainObject(page)) return 'the document could not be read';
    if (page.namespace !== 'master') return 'private documents never enter the export path';
    if (!Number.isInteger(page.total_bytes) || (page.total_bytes as number) > MAX_EXPORT_BYTES) {
      return 'the document is larger than 1 MiB';
    }
    if (typeof page.content_sha256 !== 'string' || !SHA256_REVISION.test(page.content_sha256)) return 'the document has no content revision';
    if (revision !== null && page.content_sha256 !== revision) return 'the document changed while it was read';
    if (typeof page.path !== 'string' || (path !== null && page.path !== path)) return 'the document path changed while it was read';
    revision = page.content_sha256;
    path = page.path;
    markdown += typeof page.content === 'string' ? page.content : '';
    if (page.truncated !== true) break;
    if (!Number.isInteger(page.next_line) || (page.next_line as number) <= line) return 'the document could not be read page by page';
    line = page.next_line as number;
  }
  if (markdown === '') return 'the document is empty';
  if (`sha256:${await sha256Hex(markdown)}` !== revision) return 'the document text does not match its revision';
  return { markdown, path: path!, revision: revision! };
}



function frontmatterAuthor(markdown: string): string {
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(markdown);
  const a = m ? /^author:\s*(.+)$/m.exec(m[1]) : null;
  return a ? a[1].trim().replace(/^(["'])(.*)\1$/, '$2') : '';
}


export function exportArguments(
  snapshot: ExportSnapshot,
  args: Record<string, unknown>,
  mobile = false,
): Record<string, unknown> {
  const render = isPlainObject(args.render) ? args.render : {};
  const delivery = isPlainObject(args.delivery) ? args.delivery : {};
  const title = documentTitle(snapshot.markdown, snapshot.path);
  const suggested = typeof delivery.suggested_basename === 'string' && delivery.suggested_basename !== '' ? delivery.suggested_basename : title;
  return {
    source: {
      kind: 'vault_document',
      markdown: snapshot.markdown,
      title,
      author: frontmatterAuthor(snapshot.markdown),
      language: inferLanguage(snapshot.markdown),
      source_ref: snapshot.path,
      source_revision: snapshot.revision,
      content_sha256: snapshot.revision.slice('sha256:'.length),
    },
    format: args.format,
    render: {
      template: typeof render.template === 'string' ? render.template : 'sovereign',
      paper_size: typeof render.paper_size === 'string' ? render.paper_size : 'a4',
      raw_html_policy: 'reject',
      external_resource_policy: 'deny',
    },
    delivery: {
      mode: mobile ? 'native_share_sheet' : 'save_file',
      suggested_basename: suggestedBasename(suggested),
      replace_policy: 'os_confirmed_only',
      open_after_export: false,
    },
    fidelity: { unresolved_asset: 'fail', unsupported_content: 'fail' },
    vault_context: { namespace: 'master', sovereign_only: false },
  };
}
