// What the drive needs of the world outside the native core: the cloud service,
// the private domain and file reads for cloud-bound content. The defaults are the
// real services; tests set their own. Every read of content bound for the cloud
// goes through the private domain's gate, which refuses private paths (and every
// path while the Vault's private-folder roots are not known).
import { cloudFetch } from '../../platform/cloud';
import { initSanctumSet, isSanctumPath, readBytesForCloud, readTextForCloud } from '../../platform/private-domain';
import { cloudAccess } from '../credentials';

import { vaultFs } from '../../platform/vault/vault-files';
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

class PrivateContentError extends Error {}

const defaults: DrivePorts = {
  cloud: (path, init) => cloudFetch(cloudAccess(), path, init),
  isPrivate: (path) => isSanctumPath(path),
  whenPrivateReady: async (vaultPath) => {
    await initSanctumSet(vaultPath);
  },
  readTextForCloud: async (path) => {
    const r = await readTextForCloud(path);
    if (r.blocked) throw new PrivateContentError(`Private content is not sent to the cloud: ${r.name}`);
    return r.content;
  },
  readBytesForCloud: async (path) => {
    const r = await readBytesForCloud(path);
    if (r.blocked) throw new PrivateContentError(`Private content is not sent to the cloud: ${r.name}`);
    return r.bytes;
  },
  exists: (path) => vaultFs.exists(path),
  fileSize: async (path) => (await vaultFs.stat(path)).size,
  isWatched: async () => false,
};

export let ports: DrivePorts = { ...defaults };

export function setDrivePorts(p: Partial<DrivePorts>): void {
  ports = { ...ports, ...p };
}

export function resetDrivePorts(): void {
  ports = { ...defaults };
}
