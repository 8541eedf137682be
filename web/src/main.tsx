import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { runIpcBench } from './bench';
import './style.css';

if (window.location.hash === '#bench-ipc') {
  void runIpcBench();
} else {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
