// Route kinds: every URL is classified by its path for the tab icon and analytics.

import { parseUrl, routePath } from "./productUrl";

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";

// Matching order matters: the first pattern that matches names the kind.
const PATTERNS: ReadonlyArray<readonly [string, RegExp]> = [
  ["explore", /^\/(app\/)?(explore|originals)(\/|$)/],
  ["project", new RegExp(`^/app/projects?/(work/)?${UUID}(/|$)`)],
  ["projects", /^\/(app\/)?projects(\/|$)/],
  ["library", /^\/(app\/)?library(\/|$)/],
  ["community", /^\/app\/community(\/|$)/],
  ["marketplace", /^\/app\/marketplace(\/|$)/],
  ["templates", /^\/app\/templates(\/|$)/],
  ["image", /^\/app\/image$/],
  ["video", /^\/app\/video$/],
  ["audio", /^\/app\/audio$/],
  ["design", /^\/app\/design$/],
  ["3d", /^\/app\/3d$/],
  ["spaces-tools", /^\/app\/spaces\/tools(\/|$)/],
  ["flows", /^\/app\/flows?(\/|$)/],
  ["assistant", /^\/app\/(assistant|agent)(\/|$)/],
  ["image-generator", /^\/app\/ai-image-generator(\/|$)/],
  ["image-editor", /^\/app\/image-editor(\/|$)/],
  ["enhance", /^\/app\/(tools\/)?enhance(r)?(\/|$)/],
  ["cinematic-shot", /^\/app\/(tools\/)?cinematic-shot(\/|$)/],
  ["variations", /^\/app\/(tools\/)?variations(\/|$)/],
  ["character-generator", /^\/app\/(tools\/)?character-generator(\/|$)/],
  ["skin-enhancer", /^\/app\/(tools\/)?skin-enhancer(\/|$)/],
  ["camera", /^\/app\/(tools\/)?camera(\/|$)/],
  ["mockup", /^\/app\/(tools\/)?mockup(-generator)?(\/|$)/],
  ["remove-bg", /^\/app\/(tools\/)?(remove-background|background-remover)(\/|$)/],
  ["relight", /^\/app\/(tools\/)?relight(\/|$)/],
  ["video-generator", /^\/app\/ai-video-generator(\/|$)/],
  ["video-clip-editor", /^\/app\/video-clip-editor(\/|$)/],
  ["video-editor", /^\/app\/video-editor(\/|$)/],
  ["video-modify", /^\/app\/(tools\/)?video-modify(\/|$)/],
  ["video-face-swap", /^\/app\/(tools\/)?video-face-swap(\/|$)/],
  ["speak", /^\/app\/(tools\/)?(speak|lip-sync)(\/|$)/],
  ["change-video-ar", /^\/app\/(tools\/)?change-video-(ar|aspect-ratio)(\/|$)/],
  ["story-studio", /^\/app\/story-studio(\/|$)/],
  ["upscale", /^\/app\/(tools\/upscaler|video-upscaler|upscaler)(\/|$)/],
  ["music", /^\/app\/(ai-)?music(-generator)?(\/|$)/],
  ["audio-generator", /^\/app\/(ai-)?audio-generator(\/|$)/],
  ["microphone", /^\/app\/(tools\/)?(text-to-speech|microphone)(\/|$)/],
  ["sound-fx", /^\/app\/(tools\/)?(sound-effects?|sound-fx)(-generator)?(\/|$)/],
  ["voice-changer", /^\/app\/(tools\/)?voice-changer(\/|$)/],
  ["audio-isolation", /^\/app\/(tools\/)?audio-isolation(\/|$)/],
  ["image-to-3d", /^\/app\/(tools\/)?image-to-3d(\/|$)/],
  ["3d-scene", /^\/app\/(tools\/)?3d-scene(\/|$)/],
  ["360", /^\/app\/(tools\/)?360(\/|$)/],
  ["designer", /^\/app\/designer(\/|$)/],
  ["designer-legacy", /^\/(app\/)?designer-legacy(\/|$)/],
  ["autolayers", /^\/app\/tools\/autolayers(\/|$)/],
  ["auto-resize", /^\/app\/(tools\/)?auto-resize(\/|$)/],
  ["spaces", /^\/app\/spaces(\/|$)/],
  ["mcp", /^\/app\/mcp(\/|$)/],
  ["api", /^\/(app\/)?api(-dashboard)?(\/|$)/],
  ["plugins", /^\/(app\/)?plugins(\/|$)/],
  ["stock-design", /^\/(app\/)?(stock\/)?(vectors|psd|icons|design)(\/|$)/],
  ["stock-photo", /^\/(app\/)?(stock|photos)(\/|$)/],
];

export const ROUTE_KINDS: readonly string[] = ["home", "tools", ...PATTERNS.map(([kind]) => kind), "default"];

export function routeKind(text: string): string {
  const url = parseUrl(text);
  if (url === null) return "default";
  const path = routePath(url.pathname);
  if (path === "" || path === "/app" || path === "/oauth-login") return "home";
  if (path === "/app/tools") return "tools";
  for (const [kind, pattern] of PATTERNS) if (pattern.test(path)) return kind;
  return "default";
}

const ICONS: Readonly<Record<string, string>> = {
  home: "home",
  tools: "grid",
  explore: "compass",
  project: "folder",
  projects: "curated-collections",
  library: "library-v2",
  flows: "thunderbolt",
  default: "file",
};

// The sprite symbol of a kind; kinds without their own symbol show the generic page.
export function routeIcon(kind: string): string {
  return ICONS[kind] ?? "file";
}
