import { defineConfig, type Plugin } from 'vite';
import { fileURLToPath } from 'node:url';

// The opening requests (sign-in and the first list page) are made by a small
// entry of their own, loaded as an async module ahead of the page's bundle:
// they leave as soon as that small file arrives, not once the whole bundle
// has been fetched, parsed and run. The bundle imports the same chunk, so
// its code runs once and the bundle takes the answers over.
function openingFirst(): Plugin {
  return {
    name: 'brevant-opening-first',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.isEntry && c.name === 'opening');
        if (!chunk) throw new Error('the opening chunk is missing from the build');
        const src = `/app/${chunk.fileName}`;
        // The bundle's own preload of this chunk gives way to the script that runs it.
        const without = html.replace(new RegExp(`\\s*<link rel="modulepreload"[^>]*href="${src}"[^>]*>`), '');
        return without.replace(/(<meta charset[^>]*>)/, `$1\n    <script type="module" async crossorigin src="${src}"></script>`);
      },
    },
  };
}

// The bundle is served by the local service under /app/ with a strict
// content-security policy: only its own script and style files, nothing
// inline, nothing fetched from elsewhere. Hashed names under assets/ let the
// service cache them for a year.
export default defineConfig({
  base: '/app/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [openingFirst()],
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
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        opening: fileURLToPath(new URL('./src/opening.ts', import.meta.url)),
      },
    },
  },
});
