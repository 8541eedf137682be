// The model manager overlay, and the local model service started while the workspace is shown.
import { useEffect } from 'react';
import { localModelService } from '../models/service';
import { LocalModelManager } from './LocalModelManager';

export function LocalModelsHost() {
  useEffect(() => {
    void localModelService.start();
    return () => localModelService.stop();
  }, []);
  return <LocalModelManager />;
}
