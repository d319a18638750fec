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
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // A page test renders whole tabs of rows; on a loaded two-core machine that can take seconds.
    testTimeout: 30_000,
  },
});
