import { defineConfig } from 'vite';

// The bundle is served by the local service under /app/ with a strict
// content-security policy: only its own script and style files, nothing
// inline, nothing fetched from elsewhere. Hashed names under assets/ let the
// service cache them for a year.
export default defineConfig({
  base: '/app/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'static',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    // The preload polyfill would be an inline helper; every browser we serve
    // supports module preloading natively.
    modulePreload: { polyfill: false },
    // Small icons must stay files: a data: script or style would need a
    // looser policy.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
  },
});
