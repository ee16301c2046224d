// Images and videos opened with the program: strict reading of each opened file and the
// product page a chosen tool opens with it.

import { productOrigin } from "./productUrl";

export type MediaKind = "image" | "video";

export interface LocalMedia {
  id: string;
  url: string;
  kind: MediaKind;
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const EXTENSIONS: Readonly<Record<MediaKind, readonly string[]>> = {
  image: ["jpg", "png", "webp"],
  video: ["mp4", "mov", "webm", "m4v"],
};

// Only "tessaran-local://localhost/<id>/<kind>.<ext>" with no port, credentials, query or
// fragment; anything else is refused.
export function readLocalMedia(value: unknown): LocalMedia | null {
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  const id = record.id;
  const text = record.imageUrl ?? record.url;
  if (typeof id !== "string" || !UUID_V4.test(id) || typeof text !== "string") return null;
  const kind: MediaKind = record.mediaKind === "video" ? "video" : "image";
  if (record.mediaKind !== undefined && record.mediaKind !== "video" && record.mediaKind !== "image") return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "tessaran-local:" || url.host !== "localhost" || url.username || url.password || url.search || url.hash) return null;
  if (text.includes("?") || text.includes("#")) return null;
  const match = /^\/([^/]+)\/(image|video)\.([a-z0-9]+)$/.exec(url.pathname);
  if (!match || match[1] !== id || match[2] !== kind || !EXTENSIONS[kind].includes(match[3]!)) return null;
  return { id, url: text, kind };
}

export type ToolChoice = "generate" | "edit" | "video" | "upscale" | "layers";

export const TOOL_CHOICES: Readonly<Record<MediaKind, readonly ToolChoice[]>> = {
  image: ["generate", "edit", "video", "upscale", "layers"],
  video: ["generate", "edit", "upscale"],
};

const TOOL_PAGES: Readonly<Record<MediaKind, Partial<Record<ToolChoice, { path: string; query: Record<string, string | null> }>>>> = {
  image: {
    generate: { path: "/ai-image-generator", query: { image: null, imageType: "upload" } },
    edit: { path: "/image-editor/family/temporal", query: { image: null } },
    video: { path: "/ai-video-generator", query: { startFrame: null } },
    upscale: { path: "/tools/upscaler", query: { image: null } },
    layers: { path: "/tools/autolayers", query: { image: null } },
  },
  video: {
    generate: { path: "/ai-video-generator", query: { video: null } },
    edit: { path: "/video-clip-editor", query: { videoUrl: null } },
    upscale: { path: "/video-upscaler", query: { videoUrl: null } },
  },
};

// The product page for a tool choice, with the file's URL in the page's parameter (null
// marks where the file goes).
export function toolPageUrl(media: LocalMedia, choice: ToolChoice): string | null {
  const page = TOOL_PAGES[media.kind][choice];
  if (!page) return null;
  const url = new URL(`${productOrigin()}/app${page.path}`);
  for (const [key, value] of Object.entries(page.query)) url.searchParams.set(key, value ?? media.url);
  return url.toString();
}

// Design files open the designer by their creation identifier.
export function designPageUrl(value: unknown): string | null {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const id = record.creationIdentifier;
  if (typeof id !== "string" || !/^[A-Za-z0-9]{6,32}$/.test(id) || !/[A-Za-z]/.test(id)) return null;
  const url = new URL(`${productOrigin()}/app/designer/${id}`);
  url.searchParams.set("src", "tessaran_desktop");
  return url.toString();
}
