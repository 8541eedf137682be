import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build is served from the program's own "app" scheme under a policy whose
// script-src is 'self': no inline scripts, no eval.
export default defineConfig({
  plugins: [react()],
  base: '/',
  // The settings build switches (each on only when set to "1") are read at build time.
  envPrefix: ['VITE_', 'SETTINGS_'],
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
});
