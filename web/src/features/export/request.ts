// The export request, its validation and the errors of the export capability.
import { vaultRelative as relativeTo } from '../../base/paths';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { promoteDisplayMath, visit, type MdNode } from '../../platform/render/markdown';
import { documentTitle, inferLanguage, stripFrontMatter, suggestedBasename } from '../../base/document';
import { sha256Hex } from '../../base/encoding';

export type ExportFormat = 'pdf' | 'docx';
export type ErrorCode = 'InvalidRequest' | 'SovereignDataViolation' | 'AdapterError';

export class DocumentExportError extends Error {
  readonly code: ErrorCode;
  constructor(code: ErrorCode, message: string) {
    super(message);
    this.name = 'DocumentExportError';
    this.code = code;
  }
}

export const CAPABILITY_ID = 'document.export';
export const MAX_MARKDOWN_BYTES = 1_048_576;

export interface ExportSource {
  kind: 'editor_snapshot' | 'vault_document';
  markdown: string;
  title: string;
  author: string;
  language: string;
  source_ref: string;
  source_revision: string;
  content_sha256: string;
}

export interface DocumentExportRequest {
  source: ExportSource;
  format: ExportFormat;
  render: { template: string; paper_size: string; raw_html_policy: string; external_resource_policy: string };
  delivery: {
    mode: 'save_file' | 'native_share_sheet';
    suggested_basename: string;
    replace_policy: string;
    open_after_export: boolean;
  };
  fidelity: { unresolved_asset: string; unsupported_content: string };
  vault_context: { namespace: string; sovereign_only: boolean };
}

export const MESSAGES = {
  markdown: '导出来源必须是 1 MiB 以内的非空 Markdown。',
  digestFormat: '来源摘要格式无效。',
  digestChanged: '来源快照已经变化，请重新预览后再导出。',
  basename: '建议文件名不是安全的便携文件名。',
  sovereign: '当前版本只允许导出普通资料区来源；私域来源保持关闭。',
  policy: '导出安全策略不能由调用方放宽。',
  sourceMissing: '文档来源缺少可信引用或版本。',
  sourceRef: '来源引用必须是安全的 Vault 相对引用。',
  rawHtml: '来源含原始 HTML；当前安全导出不会执行、忽略或改写它。',
  omission: '来源含图片；“允许省略”必须绑定本机逐项预览确认，不能由 AI 参数代替。',
  noVault: '来源含图片，但当前没有可信的 Vault 资源解析上下文；本次不会静默漏图。',
  imageTooLarge: '来源中的图片超过安全导出体积上限；本次不会静默压缩或漏图。',
  imagesUnresolved: (n: number) => `来源中有 ${n} 张图片无法在当前 Vault 内安全读取；本次不会静默漏图。`,
  imagesNotInline: '来源图片没有全部收敛为本机安全资源；本次不会静默漏图。',
  docxImageFormat: '来源含当前 DOCX 渲染器无法无损嵌入的图片格式；本次不会伪装成功或漏图。',
  artifactSize: '导出成品为空或超过 256 MiB 上限。',
  pdfSignature: 'PDF 成品签名或结尾不完整。',
  pdfPages: 'PDF 成品无法完成页数验真。',
  docxZip: 'DOCX 成品不是有效的 ZIP 容器。',
  docxParts: 'DOCX 成品缺少必要的 OOXML 结构。',
  pdfTarget: 'PDF 本机渲染缺少内部临时目标。',
  destinationOpen: '目标文件正在被其他程序打开；请先在那里关闭它，再重新导出。',
  destinationWrite: (err: string) => `无法写入所选位置：${err}`,
} as const;

// ---- parsing shared by validation, rendering and DOCX ------------------------

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath);

export type { MdNode };
export { promoteDisplayMath, visit };

export function parseMarkdown(markdown: string): MdNode {
  const tree = parser.parse(markdown) as unknown as MdNode;
  promoteDisplayMath(tree, markdown);
  return tree;
}

export function hasRawHtml(markdown: string): boolean {
  let found = false;
  visit(parseMarkdown(markdown), (n) => {
    if (n.type === 'html') found = true;
  });
  return found;
}

// ---- request fields ------------------------------------------------------------

export { documentTitle, inferLanguage, sha256Hex, stripFrontMatter, suggestedBasename };






// The Vault-relative path of `file`, or null when it lies outside the Vault.
export function vaultRelative(vaultPath: string | null, file: string | null): string | null {
  if (!vaultPath || !file) return null;
  const rel = relativeTo(vaultPath, file);
  return rel === null || rel === '' ? null : rel;
}

export async function createEditorDocumentExportRequest(input: {
  markdown: string;
  title?: string;
  author: string;
  format: ExportFormat;
  template: string;
  paperSize: string;
  vaultPath: string | null;
  currentFilePath: string | null;
}): Promise<DocumentExportRequest> {
  const digest = await sha256Hex(input.markdown);
  const title = input.title || 'document';
  return {
    source: {
      kind: 'editor_snapshot',
      markdown: input.markdown,
      title,
      author: input.author,
      language: inferLanguage(input.markdown),
      source_ref: vaultRelative(input.vaultPath, input.currentFilePath) ?? 'editor:active',
      source_revision: `sha256:${digest}`,
      content_sha256: digest,
    },
    format: input.format,
    render: { template: input.template, paper_size: input.paperSize, raw_html_policy: 'reject', external_resource_policy: 'deny' },
    delivery: { mode: 'save_file', suggested_basename: suggestedBasename(title), replace_policy: 'os_confirmed_only', open_after_export: false },
    fidelity: { unresolved_asset: 'fail', unsupported_content: 'fail' },
    vault_context: { namespace: 'master', sovereign_only: false },
  };
}

// ---- validation ------------------------------------------------------------------

export function portableBasename(name: string): boolean {
  if (!name || name.startsWith('.') || name.endsWith('.')) return false;
  // eslint-disable-next-line no-control-regex
  return !/[\\/:*?"<>|\u0000-\u001f\u007f\u2028\u2029]/.test(name);
}

export function safeSourceRef(ref: string): boolean {
  if (ref === 'editor:active') return true;
  if (ref.startsWith('capability-result:')) return /^[A-Za-z0-9_-]{1,128}$/.test(ref.slice('capability-result:'.length));
  if (!ref || ref.startsWith('/') || /^[A-Za-z]:/.test(ref) || ref.includes('\\') || ref.includes('//') || ref.includes('\0')) {
    return false;
  }
  return ref.split('/').every((c) => c !== '' && c !== '.' && c !== '..');
}

const fail = (code: ErrorCode, message: string): never => {
  throw new DocumentExportError(code, message);
};

// Throws the first failing check's DocumentExportError, in the documented order.
export async function validateExportRequest(req: DocumentExportRequest): Promise<void> {
  const md = req.source?.markdown;
  if (typeof md !== 'string' || md.trim() === '' || new TextEncoder().encode(md).length > MAX_MARKDOWN_BYTES) {
    fail('InvalidRequest', MESSAGES.markdown);
  }
  const digest = req.source.content_sha256;
  if (typeof digest !== 'string' || !/^[0-9a-f]{64}$/.test(digest)) fail('InvalidRequest', MESSAGES.digestFormat);
  if ((await sha256Hex(md)) !== digest) fail('InvalidRequest', MESSAGES.digestChanged);
  if (!portableBasename(req.delivery?.suggested_basename ?? '')) fail('InvalidRequest', MESSAGES.basename);
  if (req.vault_context?.namespace !== 'master' || req.vault_context?.sovereign_only !== false) {
    fail('SovereignDataViolation', MESSAGES.sovereign);
  }
  if (
    req.render?.raw_html_policy !== 'reject' ||
    req.render?.external_resource_policy !== 'deny' ||
    req.delivery.replace_policy !== 'os_confirmed_only' ||
    req.delivery.open_after_export !== false
  ) {
    fail('InvalidRequest', MESSAGES.policy);
  }
  const { kind, source_ref: ref, source_revision: rev } = req.source;
  if ((kind === 'vault_document' || kind === 'editor_snapshot') && (!ref || !rev)) fail('InvalidRequest', MESSAGES.sourceMissing);
  if (!safeSourceRef(ref)) fail('InvalidRequest', MESSAGES.sourceRef);
  if (hasRawHtml(stripFrontMatter(md))) fail('InvalidRequest', MESSAGES.rawHtml);
}
