// What the drive needs of the world outside the native core: the cloud service,
// the private domain and file reads for cloud-bound content. The app wires the
// real services at start (wire.ts); tests set their own. Until the private domain
// is wired every path counts as private, so nothing leaves the machine by default.
import { plugins } from '../../platform/ipc';
import { base64ToBytes } from './rules';

export interface CloudRequestInit {
  method?: 'GET' | 'POST';
  query?: Record<string, string | number | undefined>;
  body?: unknown;
  signal?: AbortSignal;
}

export interface DrivePorts {
  // One authenticated request to the cloud service (base address and key from the settings).
  cloud(path: string, init?: CloudRequestInit): Promise<Response>;
  // True for a path inside a private folder, and for every path while the roots are not known.
  isPrivate(path: string): boolean;
  // Settles when the Vault's private-folder roots are bound; rejects when they cannot be.
  whenPrivateReady(vaultPath: string): Promise<void>;
  // Reads of content that is about to be sent to the cloud; they refuse private paths.
  readTextForCloud(path: string): Promise<string>;
  readBytesForCloud(path: string): Promise<Uint8Array>;
  exists(path: string): Promise<boolean>;
  fileSize(path: string): Promise<number>;
  // Whether background discovery watches this note (sent with a finalized document).
  isWatched(vaultPath: string, path: string): Promise<boolean>;
}

const refusePrivate = (path: string) => {
  if (ports.isPrivate(path)) throw new Error(`Private content is not sent to the cloud: ${path}`);
};

const defaults: DrivePorts = {
  cloud: async () => {
    throw new Error('The cloud service client is not available');
  },
  isPrivate: () => true,
  whenPrivateReady: async () => undefined,
  readTextForCloud: async (path) => {
    refusePrivate(path);
    return plugins.fs.readTextFile(path);
  },
  readBytesForCloud: async (path) => {
    refusePrivate(path);
    return base64ToBytes(await plugins.fs.readFile(path));
  },
  exists: (path) => plugins.fs.exists(path),
  fileSize: async (path) => (await plugins.fs.stat(path)).size,
  isWatched: async () => false,
};

export let ports: DrivePorts = { ...defaults };

export function setDrivePorts(p: Partial<DrivePorts>): void {
  ports = { ...ports, ...p };
}

export function resetDrivePorts(): void {
  ports = { ...defaults };
}
