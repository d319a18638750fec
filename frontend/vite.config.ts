import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The pages are served by the program from its packed store, never from a dev server: no inline
// scripts (the page security policy lists only hashed ones), no module preload polyfill.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: {
      polyfill: false,
      // WebKit does not hand a module preload of the program's own scheme to the import that
      // follows, so every script chunk a page opens would be fetched and held twice; only the
      // stylesheets of a chunk are fetched ahead, which the import then finds.
      resolveDependencies: (_file, deps) => deps.filter((dep) => dep.endsWith('.css')),
    },
    reportCompressedSize: false,
  },
  // The command names test reads the program's catalogue beside the pages.
  server: {
    fs: { allow: ['.', fileURLToPath(new URL('../src/commands', import.meta.url))] },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // A stylesheet is read as its text where a test checks its rules (`?raw`); the pages' own
    // styles are left out of the test documents.
    css: { include: [/\.css\?raw$/] },
    // A page test renders whole tabs of rows; on a loaded two-core machine that can take seconds.
    testTimeout: 30_000,
  },
});
