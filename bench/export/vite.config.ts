// vite-node's configuration for export_bench.ts: the interface's root, and this
// folder allowed beside it.
import { resolve } from 'node:path';

export default {
  root: resolve(__dirname, '../../web'),
  server: { fs: { allow: [resolve(__dirname, '../..')] } },
};
