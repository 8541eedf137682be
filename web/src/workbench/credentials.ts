// The cloud service this window talks to and the API key it uses (the key comes from the
// operating system's credential store at start-up). One copy per window; everything that
// calls the cloud reads it here.
import { create } from 'zustand';
import { subscribeWithSelector } from 'zustand/middleware';

export interface CloudAccess {
  serverUrl: string;
  apiKey: string;
}

export const DEFAULT_SERVER_URL = 'https://api.sarvoketra.app';

interface CloudAccessState extends CloudAccess {
  setCloudAccess(patch: Partial<CloudAccess>): void;
}

export const useCloudAccess = create<CloudAccessState>()(
  subscribeWithSelector((set) => ({
    serverUrl: DEFAULT_SERVER_URL,
    apiKey: '',
    setCloudAccess: (patch) => set(patch),
  })),
);

// The address and key as they are now.
export function cloudAccess(): CloudAccess {
  const s = useCloudAccess.getState();
  return { serverUrl: s.serverUrl, apiKey: s.apiKey };
}
