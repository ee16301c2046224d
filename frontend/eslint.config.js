// Lint for the shell front end: the recommended JavaScript and TypeScript rules,
// and React's hooks rules. CTest runs it (frontend_lint), so a warning fails the suite.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat["recommended-latest"],
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: { "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }] },
  },
  // Tests read decoded JSON freely.
  { files: ["src/**/*.test.ts", "src/**/*.test.tsx"], rules: { "@typescript-eslint/no-explicit-any": "off" } },
  {
    files: ["**/*.js", "**/*.mjs"],
    // Node scripts; the boot check also passes functions to run in the page.
    languageOptions: {
      globals: Object.fromEntries(
        ["console", "process", "URL", "window", "document", "ErrorEvent", "MouseEvent", "fetch", "createImageBitmap", "OffscreenCanvas"].map((name) => [name, "readonly"]),
      ),
    },
  },
);
