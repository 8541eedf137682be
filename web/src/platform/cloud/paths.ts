// Every path of the cloud service that the interface calls. The payloads belong
// to the feature that makes the call; the task paths are shared by every task.
import { segment } from './config';

export const CLOUD_PATHS = {
  taskSubmit: '/api/task/submit-async',
  taskList: '/api/task/list',
  checkKey: '/check_key',
  capabilityInvoke: '/api/capability/invoke',
  chat: '/chat',
  synapse: '/synapse',
  gammaForge: '/gamma/forge',
  crystallize: '/api/crystallize',
  validateCrystal: '/api/validate-crystal',
  mmcSynthesize: '/api/mmc/synthesize',
  consumerResultPending: '/api/consumer-result/pending',
  nightwatchConnections: '/api/nightwatch/connections',
  documentFinalized: '/api/event/document-finalized',
  embedText: '/api/embedding/embed_text',
  embedImage: '/api/embedding/embed_image',
  embedPdf: '/api/embedding/embed_pdf',
  embedPdfPaged: '/api/embedding/embed_pdf_paged',
  embedAudio: '/api/embedding/embed_audio',
  embedVideo: '/api/embedding/embed_video',
  embeddingWhitelist: '/api/embedding/whitelist',
  foundryManifest: '/api/foundry/manifest',
  foundryPolicy: '/api/foundry/policy',
  prismGenerate: '/api/prism/generate',
  prismRefine: '/api/prism/refine',
  prismUnsplashSearch: '/api/prism/unsplash/search',
  prismUnsplashDownload: '/api/prism/unsplash/download',
  prismShareUpload: '/api/prism/share/upload',
  prismShareRevoke: '/api/prism/share/revoke',
} as const;

// Paths of one task (its id is one encoded path segment).
export const taskPaths = {
  poll: (id: string) => `/api/task/${segment(id)}/poll`,
  stream: (id: string) => `/api/task/${segment(id)}/stream`,
  resultBytes: (id: string) => `/api/task/${segment(id)}/result-bytes`,
  cancel: (id: string) => `/api/task/${segment(id)}/cancel`,
  aux: (id: string, name: string) => `/api/task/${segment(id)}/aux/${segment(name)}`,
  contextAtlasActivate: (id: string) => `/api/task/${segment(id)}/context-atlas-activate`,
};

// An acknowledgement of a background result.
export const consumerResultAck = (id: string) => `/api/consumer-result/${segment(id)}/ack`;
