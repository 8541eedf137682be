// The one guarded export operation ("document.export"): validate, embed the
// images, render, deliver, verify, answer with receipts. The editor's panel and
// the assistant both call executeDocumentExport; the outside world is reached
// only through the ports, which tests replace.
import { vaultRoot } from '../../base/paths';
import { invoke, plugins } from '../../platform/ipc';
import { DOCX_MIME, docxImageType, renderToDocx } from './docx';
import { collectImageReferences, resolveImagesForExport, type ImageIo } from './images';
import { renderPdfHtml } from './pdf-html';
import {
  DocumentExportError,
  MESSAGES,
  parseMarkdown,
  sha256Hex,
  stripFrontMatter,
  validateExportRequest,
  visit,
  type DocumentExportRequest,
  type ExportFormat,
} from './request';
import { isTemplateId, unknownTemplateMessage } from './templates';
import { validateDocx, validatePdfArtifact } from './verify';

import { outsideFiles } from '../../platform/vault/outside-files';
import { engine } from '../../workbench/registry';
export type ExportStage = 'validating' | 'images' | 'choosing' | 'rendering' | 'writing' | 'verifying';

export interface ExportArtifact {
  format: ExportFormat;
  mime_type: string;
  filename: string;
  byte_size: number;
  sha256: string;
  page_count: number | null;
  embedded_asset_count: number;
  omitted_items: never[];
}

export interface DocumentExportResult {
  outcome: 'saved' | 'cancelled' | 'handoff_completed';
  artifact: ExportArtifact | null;
  source_receipt: { kind: string; source_ref: string; source_revision: string; content_sha256: string; namespace: 'master' };
  delivery_receipt: {
    mode: string;
    destination_ref: string | null;
    write_disposition: 'created' | 'replaced_confirmed' | 'not_applicable';
    share_target_disclosed: false;
    external_delivery_guaranteed: false;
    opened_after_export: false;
    temporary_artifact: 'not_created' | 'cleaned';
  };
  warnings: never[];
  source_unchanged: true;
  completed_at: string;
}

export interface ExportPorts extends ImageIo {
  saveDialog(options: { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] }): Promise<string | null>;
  exists(path: string): Promise<boolean>;
  readBytes(path: string): Promise<Uint8Array>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
  exportPdfNative(html: string, paperSize: string, savePath: string): Promise<void>;
  now(): Date;
}

export interface ExportContext {
  vaultPath: string | null;
  currentFilePath: string | null;
  onProgress?: (stage: ExportStage) => void;
}

const base64ToBytes = (b64: string) => {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
};

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : JSON.stringify(e);
}

// The private folders of the open Vault, absolute.
async function privateRootsOf(vaultPath: string): Promise<string[]> {
  const roots = await invoke('sanctum_resolve_roots', { vaultPath });
  const base = vaultRoot(vaultPath);
  return roots.map((r) => (r.startsWith('/') ? r : `${base}/${r}`));
}

export function appExportPorts(vaultPath: string | null): ExportPorts {
  let roots: Promise<string[]> | null = null;
  return {
    size: async (path) => {
      try {
        const st = await outsideFiles.stat(path);
        return st.isFile ? st.size : null;
      } catch {
        return null;
      }
    },
    read: async (path) => base64ToBytes(await outsideFiles.readBase64(path)),
    // The window's copy of the private roots when it is bound, else the native walk.
    privateRoots: () => {
      if (!vaultPath) return Promise.resolve([]);
      const bound = engine('private-domain').getSanctumRootsSnapshot(vaultPath);
      if (bound) return Promise.resolve(bound);
      roots ??= privateRootsOf(vaultPath);
      return roots;
    },
    saveDialog: (o) => plugins.dialog.save(o),
    exists: (path) => outsideFiles.exists(path),
    readBytes: async (path) => base64ToBytes(await outsideFiles.readBase64(path)),
    writeBytes: (path, bytes) => outsideFiles.writeBytes(path, bytes),
    exportPdfNative: async (html, paperSize, savePath) => {
      await invoke('export_pdf_native', { html, paperSize, savePath }, { timeoutMs: 600_000 });
    },
    now: () => new Date(),
  };
}

// Image nodes of the syntax tree plus embeds naming an image file.
function countImages(markdown: string): { total: number; inline: number; mimes: string[] } {
  let total = 0;
  let inline = 0;
  const mimes: string[] = [];
  visit(parseMarkdown(markdown), (n) => {
    if (n.type !== 'image' && n.type !== 'imageReference') return;
    total += 1;
    const m = n.type === 'image' ? /^data:([^;,]+);base64,/.exec(String(n.url ?? '')) : null;
    if (m) {
      inline += 1;
      mimes.push(m[1]);
    }
  });
  const embeds = collectImageReferences(markdown).filter((o) => markdown.startsWith('![[', o.start)).length;
  return { total: total + embeds, inline, mimes };
}

const lockNames = (path: string) => {
  const i = path.lastIndexOf('/');
  const dir = path.slice(0, i);
  const name = path.slice(i + 1);
  return [`${dir}/.~lock.${name}#`, `${dir}/~$${name}`];
};

async function openElsewhere(ports: ExportPorts, path: string): Promise<boolean> {
  for (const lock of lockNames(path)) {
    if (await ports.exists(lock).catch(() => false)) return true;
  }
  return false;
}

export async function executeDocumentExport(
  request: DocumentExportRequest,
  context: ExportContext,
  ports: ExportPorts = appExportPorts(context.vaultPath),
): Promise<DocumentExportResult> {
  const progress = context.onProgress ?? (() => undefined);
  progress('validating');
  await validateExportRequest(request);
  const { source, format, render } = request;
  if (!isTemplateId(render.template)) throw new DocumentExportError('InvalidRequest', unknownTemplateMessage(render.template));

  // The note itself must not lie in a private folder.
  if (context.vaultPath && context.currentFilePath) {
    let roots: string[] | null;
    try {
      roots = await ports.privateRoots();
    } catch {
      roots = null;
    }
    const file = context.currentFilePath;
    if (roots === null || roots.some((r) => file === r || file.startsWith(`${vaultRoot(r)}/`))) {
      throw new DocumentExportError('SovereignDataViolation', MESSAGES.sovereign);
    }
  }

  // Images.
  progress('images');
  let markdown = stripFrontMatter(source.markdown);
  let imageMap = new Map();
  let assetCount = 0;
  const before = countImages(markdown);
  if (before.total > 0) {
    if (request.fidelity.unresolved_asset !== 'fail') throw new DocumentExportError('InvalidRequest', MESSAGES.omission);
    if (!context.vaultPath) throw new DocumentExportError('InvalidRequest', MESSAGES.noVault);
    const resolved = await resolveImagesForExport(markdown, context.vaultPath, context.currentFilePath, ports);
    if (resolved.unresolved.length > 0) {
      const sizeLimit = resolved.unresolved.some((u) => u.reason === 'too_large' || u.reason === 'total_too_large');
      throw new DocumentExportError('InvalidRequest', sizeLimit ? MESSAGES.imageTooLarge : MESSAGES.imagesUnresolved(resolved.unresolved.length));
    }
    const after = countImages(resolved.markdown);
    if (after.total !== before.total || after.inline !== after.total) throw new DocumentExportError('InvalidRequest', MESSAGES.imagesNotInline);
    if (format === 'docx' && !after.mimes.every((m) => docxImageType(m))) throw new DocumentExportError('InvalidRequest', MESSAGES.docxImageFormat);
    markdown = resolved.markdown;
    imageMap = resolved.imageMap;
    assetCount = resolved.assetCount;
  }

  const sourceReceipt = {
    kind: source.kind,
    source_ref: source.source_ref,
    source_revision: source.source_revision,
    content_sha256: source.content_sha256,
    namespace: 'master' as const,
  };
  const filename = `${request.delivery.suggested_basename}.${format}`;

  // Delivery: the system's save dialog.
  progress('choosing');
  const path = await ports.saveDialog({
    title: format === 'pdf' ? 'Export PDF' : 'Export DOCX',
    defaultPath: filename,
    filters: [format === 'pdf' ? { name: 'PDF', extensions: ['pdf'] } : { name: 'Word Document', extensions: ['docx'] }],
  });
  if (!path) {
    return {
      outcome: 'cancelled',
      artifact: null,
      source_receipt: sourceReceipt,
      delivery_receipt: {
        mode: request.delivery.mode,
        destination_ref: null,
        write_disposition: 'not_applicable',
        share_target_disclosed: false,
        external_delivery_guaranteed: false,
        opened_after_export: false,
        temporary_artifact: 'not_created',
      },
      warnings: [],
      source_unchanged: true,
      completed_at: ports.now().toISOString(),
    };
  }
  if (await openElsewhere(ports, path)) throw new DocumentExportError('AdapterError', MESSAGES.destinationOpen);
  const existed = await ports.exists(path).catch(() => false);
  const date = ports.now().toISOString().slice(0, 10);

  progress('rendering');
  let bytes: Uint8Array;
  if (format === 'pdf') {
    const html = renderPdfHtml({
      templateId: render.template,
      markdown,
      paperSize: render.paper_size,
      title: source.title,
      author: source.author,
      date,
      lang: source.language,
      offlineOnly: true,
    });
    progress('writing');
    try {
      await ports.exportPdfNative(html, render.paper_size, path);
    } catch (e) {
      throw new DocumentExportError('AdapterError', errorText(e));
    }
    progress('verifying');
    try {
      bytes = await ports.readBytes(path);
    } catch (e) {
      throw new DocumentExportError('AdapterError', MESSAGES.destinationWrite(errorText(e)));
    }
  } else {
    bytes = await renderToDocx({ templateId: render.template, markdown, imageMap, paperSize: render.paper_size, title: source.title, author: source.author, date });
    progress('writing');
    try {
      await ports.writeBytes(path, bytes);
    } catch (e) {
      throw new DocumentExportError('AdapterError', MESSAGES.destinationWrite(errorText(e)));
    }
    progress('verifying');
  }

  const pageCount = format === 'pdf' ? validatePdfArtifact(bytes) : (validateDocx(bytes), null);
  return {
    outcome: 'saved',
    artifact: {
      format,
      mime_type: format === 'pdf' ? 'application/pdf' : DOCX_MIME,
      filename,
      byte_size: bytes.length,
      sha256: await sha256Hex(bytes),
      page_count: pageCount,
      embedded_asset_count: assetCount,
      omitted_items: [],
    },
    source_receipt: sourceReceipt,
    delivery_receipt: {
      mode: request.delivery.mode,
      destination_ref: `local-destination:${await sha256Hex(path)}`,
      write_disposition: existed ? 'replaced_confirmed' : 'created',
      share_target_disclosed: false,
      external_delivery_guaranteed: false,
      opened_after_export: false,
      temporary_artifact: 'not_created',
    },
    warnings: [],
    source_unchanged: true,
    completed_at: ports.now().toISOString(),
  };
}
