// Pieces of the onboarding checklist dock and tour that need no page: where the overlay
// goes, and which hero media the native side may offer.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The panel's margins inside the overlay (16 on one side, 28 on the other).
export const DOCK_MARGIN = 44;
export const FOLDED_SIZE = { width: 288, height: 48 } as const;
export const OPEN_WIDTH = 360;
export const OPEN_HEIGHT_BEFORE_MEASURE = 540;
export const OPEN_HEIGHT_MAX = 960;

// The overlay's bounds in the shell window: the lower-left corner of the product area.
export function dockBounds(content: Rect, folded: boolean, measuredHeight: number | null): Rect {
  const wanted = folded
    ? FOLDED_SIZE
    : { width: OPEN_WIDTH, height: Math.min(measuredHeight !== null && measuredHeight > 0 ? Math.ceil(measuredHeight) : OPEN_HEIGHT_BEFORE_MEASURE, OPEN_HEIGHT_MAX) };
  const width = Math.max(0, Math.min(wanted.width, content.width - DOCK_MARGIN));
  const height = Math.max(0, Math.min(wanted.height, content.height - DOCK_MARGIN));
  return { x: content.x, y: content.y + content.height - height - DOCK_MARGIN, width: width + DOCK_MARGIN, height: height + DOCK_MARGIN };
}

export type HeroMedia = { type: "image"; url: string } | { type: "video"; url: string; posterUrl?: string };

const HERO_NAME = /^[a-z][a-z0-9-]{0,31}$/;

// A hero file offered by the native side: only the app's own scheme, its onboarding
// folder, the hero's own name, a 12-digit content hash and an expected extension.
export function isHeroUrl(url: string, name: string, extensions: readonly string[]): boolean {
  if (!HERO_NAME.test(name)) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== "tessaran-local:" || parsed.hostname !== "localhost" || parsed.port !== "" || parsed.username || parsed.password) return false;
  if (parsed.search || parsed.hash) return false;
  const match = /^\/onboarding\/([^/]+)\.([0-9a-f]{12})\.([a-z0-9]+)$/.exec(parsed.pathname);
  return match !== null && match[1] === name && extensions.includes(match[3]!);
}

const IMAGE_EXTENSIONS = ["webp", "png", "jpg"] as const;
const VIDEO_EXTENSIONS = ["mp4"] as const;

// The heroes worth using from the native offer; anything malformed is left out.
export function acceptedHeroes(offer: unknown): Record<string, HeroMedia> {
  const heroes = (offer as { heroes?: unknown } | null)?.heroes;
  if (!heroes || typeof heroes !== "object") return {};
  const out: Record<string, HeroMedia> = {};
  for (const [name, value] of Object.entries(heroes as Record<string, unknown>)) {
    const hero = value as { type?: unknown; url?: unknown; posterUrl?: unknown } | null;
    if (!hero || typeof hero.url !== "string") continue;
    if (hero.type === "image" && isHeroUrl(hero.url, name, IMAGE_EXTENSIONS)) out[name] = { type: "image", url: hero.url };
    else if (hero.type === "video" && isHeroUrl(hero.url, name, VIDEO_EXTENSIONS)) {
      const poster = typeof hero.posterUrl === "string" && isHeroUrl(hero.posterUrl, name, IMAGE_EXTENSIONS) ? hero.posterUrl : undefined;
      out[name] = poster ? { type: "video", url: hero.url, posterUrl: poster } : { type: "video", url: hero.url };
    }
  }
  return out;
}
