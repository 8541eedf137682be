// The local speech models: the native catalogue with its installed and partial
// state, one download per model at a time with progress from the native event,
// removal, and the model chosen for transcription (kept in browser storage).
import { errorText } from '../../../base/async';
import { invoke, listen, type Unlisten } from '../../../platform/ipc';
import type { LocalModelEntry } from '../../../platform/ipc/commands';

export const FAMILY_TRANSCRIPTION = 'transcription';
export const PROGRESS_EVENT = 'local-model:progress';
export const ACTIVE_MODEL_KEY = 'sarvoketra.localModels.activeId';

export const MODEL_PRESENTATION: Record<string, { descKey: string; speed: number; accuracy: number }> = {
  'whisper-small': { descKey: 'settings.local_model_desc_small', speed: 1, accuracy: 0.48 },
  'whisper-large-v3-turbo': { descKey: 'settings.local_model_desc_turbo', speed: 0.88, accuracy: 0.9 },
};

export interface DownloadProgress {
  ratio: number;
  downloadedBytes: number;
  totalBytes: number;
  indeterminate: boolean;
}

export type ModelState = 'downloading' | 'active' | 'installed' | 'available';

export interface ModelSnapshotRow {
  id: string;
  label: string;
  family: string;
  sizeBytes: number;
  state: ModelState;
  progress?: number;
}

export interface LocalModelsSnapshot {
  models: ModelSnapshotRow[];
  activeModelId: string | null;
  canManage: boolean;
  status: 'unavailable' | 'ready' | 'error';
}

export interface ModelGroup {
  family: string;
  models: LocalModelEntry[];
  installedCount: number;
  totalCount: number;
  installedBytes: number;
  activeLabel: string | null;
}

export interface LocalModelsProvider {
  getSnapshot(): LocalModelsSnapshot;
  subscribe(fn: () => void): () => void;
  selectModel(id: string): Promise<void>;
  openManager(): void;
}

export function readActiveModelId(): string | null {
  try {
    return localStorage.getItem(ACTIVE_MODEL_KEY);
  } catch {
    return null;
  }
}

export function writeActiveModelId(id: string | null): void {
  try {
    if (id) localStorage.setItem(ACTIVE_MODEL_KEY, id);
    else localStorage.removeItem(ACTIVE_MODEL_KEY);
  } catch {
    // storage refused: the choice lasts for this window only
  }
}

// "—"; "1.6 GB" (no decimal from 10 GB on); "488 MB".
export function formatModelSize(bytes: number): string {
  if (!(typeof bytes === 'number' && bytes > 0)) return '—';
  if (bytes >= 1e9) {
    const gb = bytes / 1e9;
    return `${gb >= 10 ? Math.round(gb) : gb.toFixed(1)} GB`;
  }
  return `${Math.round(bytes / 1e6)} MB`;
}

export interface ServiceDeps {
  list: () => Promise<unknown>;
  download: (modelId: string) => Promise<unknown>;
  remove: (modelId: string) => Promise<unknown>;
  listen: (event: string, cb: (payload: unknown) => void) => Unlisten;
}

const nativeDeps: ServiceDeps = {
  list: () => invoke('local_models_list'),
  download: (modelId) => invoke('local_models_download', { modelId }, { timeoutMs: 24 * 3_600_000 }),
  remove: (modelId) => invoke('local_models_delete', { modelId }),
  listen: (event, cb) => listen(event, cb),
};

export class LocalModelService {
  private models: LocalModelEntry[] = [];
  private status: LocalModelsSnapshot['status'] = 'unavailable';
  private downloads = new Map<string, DownloadProgress>();
  private lastError: string | null = null;
  private managerOpen = false;
  private subscribers = new Set<() => void>();
  private offProgress: Unlisten | null = null;
  private snapshot: LocalModelsSnapshot | null = null;

  constructor(private readonly deps: ServiceDeps = nativeDeps) {}

  private changed(): void {
    this.snapshot = null;
    for (const fn of [...this.subscribers]) {
      try {
        fn();
      } catch (e) {
        console.warn('[LocalModels] subscriber failed:', e);
      }
    }
  }

  async start(): Promise<void> {
    this.offProgress ??= this.deps.listen(PROGRESS_EVENT, (p) => this.onProgress(p));
    await this.refresh();
  }

  stop(): void {
    this.offProgress?.();
    this.offProgress = null;
  }

  private onProgress(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const p = payload as { modelId?: unknown; downloadedBytes?: unknown; totalBytes?: unknown };
    if (typeof p.modelId !== 'string') return;
    const downloaded = typeof p.downloadedBytes === 'number' ? p.downloadedBytes : 0;
    const total = typeof p.totalBytes === 'number' ? p.totalBytes : 0;
    this.downloads.set(p.modelId, {
      ratio: total > 0 ? Math.min(1, downloaded / total) : 0,
      downloadedBytes: downloaded,
      totalBytes: total,
      indeterminate: !(total > 0),
    });
    this.changed();
  }

  async refresh(): Promise<void> {
    try {
      const list = await this.deps.list();
      this.models = Array.isArray(list) ? (list as LocalModelEntry[]) : [];
      this.status = 'ready';
      const stored = readActiveModelId();
      if (stored && !this.models.some((m) => m.id === stored && m.installed)) writeActiveModelId(null);
    } catch (e) {
      console.warn('[LocalModels] listing failed:', errorText(e));
      this.models = [];
      this.status = 'error';
    }
    this.changed();
  }

  async download(id: string): Promise<void> {
    if (this.downloads.has(id)) return;
    const size = this.models.find((m) => m.id === id)?.sizeBytes ?? 0;
    this.downloads.set(id, { ratio: 0, downloadedBytes: 0, totalBytes: size, indeterminate: !(size > 0) });
    this.lastError = null;
    this.changed();
    try {
      await this.deps.download(id);
    } catch (e) {
      this.lastError = errorText(e);
    } finally {
      this.downloads.delete(id);
      await this.refresh();
    }
  }

  async delete(id: string): Promise<void> {
    try {
      await this.deps.remove(id);
    } catch (e) {
      this.lastError = errorText(e);
    }
    if (readActiveModelId() === id) writeActiveModelId(null);
    await this.refresh();
  }

  async selectModel(id: string): Promise<void> {
    const model = this.models.find((m) => m.id === id);
    if (!model) return;
    if (!model.installed) {
      await this.download(id);
      if (!this.models.find((m) => m.id === id)?.installed) return;
    }
    writeActiveModelId(id);
    this.changed();
  }

  getActiveModelId(): string | null {
    const installed = this.models.filter((m) => m.installed);
    const stored = readActiveModelId();
    if (stored && installed.some((m) => m.id === stored)) return stored;
    return installed.find((m) => m.recommended)?.id ?? installed[0]?.id ?? null;
  }

  getModels(): LocalModelEntry[] {
    return this.models;
  }

  getStatus(): LocalModelsSnapshot['status'] {
    return this.status;
  }

  getLastError(): string | null {
    return this.lastError;
  }

  getDownloadProgress(id: string): DownloadProgress | null {
    return this.downloads.get(id) ?? null;
  }

  getTotalInstalledBytes(): number {
    return this.models.reduce((n, m) => n + (m.installed ? (m.installedBytes ?? m.sizeBytes) : 0), 0);
  }

  stateOf(m: LocalModelEntry): ModelState {
    if (this.downloads.has(m.id)) return 'downloading';
    if (m.installed) return m.id === this.getActiveModelId() ? 'active' : 'installed';
    return 'available';
  }

  getGroups(): ModelGroup[] {
    const families: string[] = [];
    for (const m of this.models) if (!families.includes(m.family)) families.push(m.family);
    const active = this.getActiveModelId();
    return families.map((family) => {
      const models = this.models.filter((m) => m.family === family);
      const installed = models.filter((m) => m.installed);
      return {
        family,
        models,
        installedCount: installed.length,
        totalCount: models.length,
        installedBytes: installed.reduce((n, m) => n + (m.installedBytes ?? m.sizeBytes), 0),
        activeLabel: models.find((m) => m.id === active)?.label ?? null,
      };
    });
  }

  getDeviceAdvice(): { titleKey: string; detailKey: string } | null {
    const rec = this.models.find((m) => m.recommended);
    if (!rec) return null;
    return rec.id === 'whisper-large-v3-turbo'
      ? { titleKey: 'settings.local_model_device_high', detailKey: 'settings.local_model_device_high_detail' }
      : { titleKey: 'settings.local_model_device_base', detailKey: 'settings.local_model_device_base_detail' };
  }

  // On this platform no model needs preparing before use.
  needsPrepare(): boolean {
    return false;
  }

  async prepare(): Promise<void> {
    // nothing to prepare here
  }

  preparingElapsed(): number {
    return 0;
  }

  openManager(): void {
    this.managerOpen = true;
    this.changed();
  }

  closeManager(): void {
    this.managerOpen = false;
    this.changed();
  }

  isManagerOpen(): boolean {
    return this.managerOpen;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  getSnapshot(): LocalModelsSnapshot {
    if (this.snapshot) return this.snapshot;
    const activeModelId = this.getActiveModelId();
    this.snapshot = {
      models: this.models.map((m) => {
        const state = this.stateOf(m);
        const row: ModelSnapshotRow = {
          id: m.id,
          label: m.recommended ? `${m.label} ★` : m.label,
          family: m.family,
          sizeBytes: m.installed && m.installedBytes ? m.installedBytes : m.sizeBytes,
          state,
        };
        if (state === 'downloading') row.progress = this.downloads.get(m.id)?.ratio ?? 0;
        return row;
      }),
      activeModelId,
      canManage: this.status === 'ready',
      status: this.status,
    };
    return this.snapshot;
  }

  asSettingsProvider(): LocalModelsProvider {
    return {
      getSnapshot: () => this.getSnapshot(),
      subscribe: (fn) => this.subscribe(fn),
      selectModel: (id) => this.selectModel(id),
      openManager: () => this.openManager(),
    };
  }
}

export const localModelService = new LocalModelService();
