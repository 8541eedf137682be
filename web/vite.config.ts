import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The page names the interface's chunk (the one app/main.tsx is in) and its style
// sheet itself, so that both load beside the first script; without this they are asked
// for only once that script has run, and the page's main thread waits for them.
function preloadInterface(): Plugin {
  return {
    name: 'preload-interface',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const main = Object.values(ctx.bundle ?? {}).find(
          (c) => c.type === 'chunk' && c.moduleIds.some((id) => id.endsWith('/src/app/main.tsx')),
        );
        if (!main || main.type !== 'chunk') throw new Error('preload-interface: no chunk holds src/app/main.tsx');
        return [
          { tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${main.fileName}` }, injectTo: 'head' },
          ...[...(main.viteMetadata?.importedCss ?? [])].map((css) => ({
            tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: true, href: `/${css}` }, injectTo: 'head' as const,
          })),
        ];
      },
    },
  };
}

// The build is served from the program's own "app" scheme under a policy whose
// script-src is 'self': no inline scripts, no eval.
export default defineConfig({
  plugins: [react(), preloadInterface()],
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
