// Under automation only (the shell sets the flag), a trigger that makes the next
// render throw, so the end-to-end test can see the crash screen.
import { useEffect, useState } from 'react';

export function CrashTestTrigger() {
  const [crash, setCrash] = useState(false);
  useEffect(() => {
    const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_testCrash?: () => void };
    if (!w.__sarvoketraAutomation) return;
    w.__sarvoketra_testCrash = () => setCrash(true);
  }, []);
  if (crash) throw new Error('Render failure requested by the end-to-end test');
  return null;
}
