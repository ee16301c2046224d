// Requests from outside the strip to open a product page (deep links, sync folder and
// creation opens, local designs): at most 8 waiting, one per URL with the newest winning.

import { productOrigin } from "./productUrl";

export interface OpenRequest {
  id: number;
  url: string;
  source: string;
  delivery: "event" | "pending";
  // Off for a deep link: its page may be one a tab already shows.
  forceNewTab: boolean;
}

export const MAX_OPEN_REQUESTS = 8;

export class OpenRequestQueue {
  private items: OpenRequest[] = [];
  private nextId = 1;

  push(url: string, source: string, delivery: OpenRequest["delivery"] = "event", forceNewTab = true): OpenRequest {
    const request = { id: this.nextId++, url, source, delivery, forceNewTab };
    this.items = [...this.items.filter((item) => item.url !== url), request].slice(-MAX_OPEN_REQUESTS);
    return request;
  }

  take(): OpenRequest | null {
    return this.items.shift() ?? null;
  }

  size(): number {
    return this.items.length;
  }

  clear(): void {
    this.items = [];
  }
}

// References from the native side become one path segment of a product page, or nothing.
const REFERENCE = /^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$/;

export function syncFolderUrl(reference: unknown): string | null {
  return typeof reference === "string" && REFERENCE.test(reference) ? `${productOrigin()}/app/projects/${reference}` : null;
}

export function syncCreationUrl(reference: unknown): string | null {
  return typeof reference === "string" && REFERENCE.test(reference) ? `${productOrigin()}/app/creation/${reference}` : null;
}
