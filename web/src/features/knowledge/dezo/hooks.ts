// The crystal detail's edits: endorsement with its preview, archive, restore and
// reclassify. Each configures the validator from the current cloud settings first,
// and refreshes the crystal's index entry afterwards (a failure there is only logged).
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { engine, useAppStore } from '../../../workbench';
import { cachedAdapter } from '../crystals/adapter';
import { ENDORSE_CAP, previewConfidenceUpdate, type ConfidenceBand, type ConfidenceSignal } from '../crystals/confidence';
import { archiveCrystal, readConfidenceState, restoreCrystal, setCrystalDomain, updateConfidence } from '../crystals/edits';
import { buildValidateCrystalClient, configureConfidenceValidator } from '../crystals/validator';
import { useCrystalStore } from './store';

export function configureValidatorFromSettings(): void {
  const { serverUrl, apiKey } = engine('credentials').cloudAccess();
  configureConfidenceValidator(buildValidateCrystalClient(serverUrl, apiKey));
}

function refreshIndexEntry(path: string): void {
  void engine('index-drive').refreshCrystalIndexPath(path).catch((e: unknown) => console.warn('[Crystal] index refresh failed:', errorText(e)));
}

export function useCrystalConfidence(path: string | null, shown: number) {
  const vault = useAppStore((s) => s.vaultPath);
  const [confidence, setConfidence] = useState(shown);
  const [log, setLog] = useState<ConfidenceSignal[]>([]);
  const [band, setBand] = useState<ConfidenceBand>('born');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [capReached, setCapReached] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    setConfidence(shown);
    setError(null);
    setCapReached(false);
    if (vault && path) {
      readConfidenceState(cachedAdapter(vault), path).then(
        (s) => {
          if (!live.current) return;
          setLog(s.log);
          setBand(s.band);
          setConfidence(s.confidence);
        },
        () => undefined,
      );
    }
    return () => {
      live.current = false;
    };
  }, [vault, path, shown]);
  const endorsements = log.filter((e) => e.type === 'endorse').length;
  const canEndorse = !!vault && !!path && confidence < ENDORSE_CAP && endorsements < 5 && !busy;
  const endorse = useCallback(async () => {
    if (!vault || !path || busy) return;
    const before = confidence;
    setBusy(true);
    setError(null);
    setConfidence(previewConfidenceUpdate(before, log, 'endorse'));
    try {
      configureValidatorFromSettings();
      const r = await updateConfidence(cachedAdapter(vault), path, 'endorse', { from: 'detail' });
      if (!live.current) return;
      setConfidence(r.to);
      setBand(r.band);
      setLog(r.log);
      if (r.status === 'noop') setCapReached(true);
      useCrystalStore.getState().patchConfidence(path, r.to);
      refreshIndexEntry(path);
    } catch (e) {
      if (!live.current) return;
      setConfidence(before);
      setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  }, [vault, path, busy, confidence, log]);
  return { confidence, band, busy, error, endorse, canEndorse, capReached: capReached || confidence >= ENDORSE_CAP || endorsements >= 5, log };
}

export function useArchiveCrystal(path: string | null) {
  const vault = useAppStore((s) => s.vaultPath);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(
    async (op: () => Promise<void>): Promise<boolean> => {
      if (!vault || !path || busy) return false;
      setBusy(true);
      setError(null);
      try {
        configureValidatorFromSettings();
        await op();
        refreshIndexEntry(path);
        return true;
      } catch (e) {
        setError(errorText(e));
        return false;
      } finally {
        setBusy(false);
      }
    },
    [vault, path, busy],
  );
  const archive = useCallback(() => run(async () => {
    await archiveCrystal(cachedAdapter(vault!), path!);
    useCrystalStore.getState().pruned([path!]);
  }), [run, vault, path]);
  const restore = useCallback(() => run(async () => {
    await restoreCrystal(cachedAdapter(vault!), path!);
    useCrystalStore.getState().unarchived(path!);
  }), [run, vault, path]);
  const setDomain = useCallback((domains: string[]) => run(async () => {
    const r = await setCrystalDomain(cachedAdapter(vault!), path!, domains);
    useCrystalStore.getState().reassigned(path!, r.domain);
  }), [run, vault, path]);
  return { archive, restore, setDomain, busy, error, canArchive: !!vault && !!path && !busy };
}
