// Ctrl or Cmd with Shift and a letter opens a product page, inheriting the current work.
// The letters are the product's; the pages are its tool routes under "/app".

export const PRODUCT_SHORTCUT_PATHS: Readonly<Record<string, string>> = {
  m: "/app/ai-video-generator",
  f: "/app/ai-image-generator",
  l: "/app/spaces",
  k: "/app/assistant",
  e: "/app/image-editor",
  b: "/app/tools/remove-background",
  u: "/app/tools/upscaler",
  x: "/app/sound-effects-generator",
  h: "/app",
  o: "/app/projects/work",
  y: "/app/profile",
  g: "/app/explore",
  s: "/app/stock",
};

export const SHORTCUT_REPEAT_MS = 150;

// Repeated presses of the same key within 150 ms count once.
export class ShortcutGate {
  private lastKey = "";
  private lastAt = -Infinity;

  constructor(private readonly now: () => number) {}

  path(key: unknown): string | null {
    if (typeof key !== "string") return null;
    const letter = key.toLowerCase();
    const path = Object.hasOwn(PRODUCT_SHORTCUT_PATHS, letter) ? PRODUCT_SHORTCUT_PATHS[letter]! : null;
    if (path === null) return null;
    const time = this.now();
    const repeated = letter === this.lastKey && time - this.lastAt < SHORTCUT_REPEAT_MS;
    this.lastKey = letter;
    this.lastAt = time;
    return repeated ? null : path;
  }
}
