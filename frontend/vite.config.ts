import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Build settings from the environment (the CMake build sets them from its cache
// variables). Unset, the page reports no crashes and sends no analytics.
const setting = (name: string) => JSON.stringify(process.env[name] ?? "");

// The document's first screen (index.html) speaks as the page's first render does: its words,
// for every locale with catalogs, come from the catalogs (a missing or empty one is English's).
export function firstScreenCopy(html: string, locales = join(dirname(fileURLToPath(import.meta.url)), "src/i18n/locales")): string {
  const words = (locale: string) => {
    const app = JSON.parse(readFileSync(`${locales}/${locale}/app.json`, "utf8")) as Record<string, Record<string, unknown> | undefined>;
    const { signIn, loader, topBar } = app;
    return [signIn?.title, signIn?.login, loader?.loading, topBar?.menu, topBar?.minimize, topBar?.maximize, topBar?.closeWindow];
  };
  const english = words("en_US");
  const copy: Record<string, unknown[]> = {};
  for (const locale of readdirSync(locales)) {
    copy[locale] = words(locale).map((word, index) => (typeof word === "string" && word !== "" ? word : english[index]));
  }
  const json = JSON.stringify(copy).replace(/</g, "\\u003c");
  return html.replace("/*first-screen-copy*/{}", () => json);
}

const firstScreen: Plugin = { name: "tessaran-first-screen", transformIndexHtml: (html) => firstScreenCopy(html) };

export default defineConfig({
  plugins: [react(), tailwindcss(), firstScreen],
  define: {
    __TESSARAN_CRASH_DSN__: setting("TESSARAN_CRASH_DSN"),
    __TESSARAN_ANALYTICS_PROJECT_KEY__: setting("TESSARAN_ANALYTICS_PROJECT_KEY"),
    __TESSARAN_ANALYTICS_HOST__: setting("TESSARAN_ANALYTICS_HOST"),
    __TESSARAN_PRODUCT_WEB_HOST__: setting("TESSARAN_PRODUCT_WEB_HOST"),
    __TESSARAN_UPDATE_ENDPOINT__: setting("TESSARAN_UPDATE_ENDPOINT"),
  },
  base: "/",
  // A build folder's builds keep their own cache (and Vite's one-build-at-a-time lock), so
  // builds of parallel build folders never meet in node_modules/.vite.
  cacheDir: process.env.TESSARAN_VITE_CACHE_DIR || undefined,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One module script: the shell's CSP allows only our own files and hashed scripts.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        // One chunk per translated locale (its page namespaces and native catalog), loaded
        // only by a window that shows it; English stays in the entry.
        codeSplitting: {
          groups: [
            {
              name: (id: string) => {
                const locale = /\/locales\/([a-z]{2}_[A-Z]{2})\/(?:[^/]+\.json|native\/catalog\.json)$/.exec(id)?.[1];
                return locale && locale !== "en_US" ? `locale-${locale}` : null;
              },
            },
          ],
        },
      },
    },
  },
  server: { host: "localhost", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/testSetup.ts"],
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // On a loaded machine (CI runs every suite at once) a component test that walks a
    // whole window takes many times its idle 0.5 s; a hung one still fails.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
