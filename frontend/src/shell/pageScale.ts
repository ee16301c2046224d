// The product tabs' page scale: one step at a time through the fixed steps, at most one
// step per 250 ms; stored, broadcast and sent to the native side as `contentScale`.

import { SCALE_STEPS } from "../services/storage";

export const SCALE_STEP_MS = 250;

export function stepScale(current: number, step: -1 | 0 | 1): number {
  if (step === 0) return 1;
  const steps = SCALE_STEPS as readonly number[];
  let index = steps.indexOf(current);
  if (index < 0) index = steps.indexOf(1);
  return steps[Math.min(Math.max(index + step, 0), steps.length - 1)]!;
}

export class ScaleStepper {
  private last = -Infinity;

  constructor(private readonly now: () => number) {}

  // The next scale, or null when the step is throttled or changes nothing.
  next(current: number, step: -1 | 0 | 1): number | null {
    const time = this.now();
    if (time - this.last < SCALE_STEP_MS) return null;
    const value = stepScale(current, step);
    if (value === current) return null;
    this.last = time;
    return value;
  }
}

export type RecentDownload = { url: string; path: string; fileName: string; downloadedAt: number };
export const MAX_RECENT_DOWNLOADS = 10;

// Newest first, one entry per path, at most ten.
export function addRecentDownload(list: readonly RecentDownload[], entry: RecentDownload): RecentDownload[] {
  return [entry, ...list.filter((item) => item.path !== entry.path)].slice(0, MAX_RECENT_DOWNLOADS);
}

export function readRecentDownloads(text: string | null): RecentDownload[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value
      .filter(
        (item): item is RecentDownload =>
          typeof item === "object" &&
          item !== null &&
          typeof item.url === "string" &&
          typeof item.path === "string" &&
          typeof item.fileName === "string" &&
          typeof item.downloadedAt === "number",
      )
      .slice(0, MAX_RECENT_DOWNLOADS);
  } catch {
    return [];
  }
}
