// The video tool component's state as pushed with `tessaran://media-export-state`: the
// shell window shows an installation dialog while it installs or after a known failure.

import { isObject } from "../services/isObject";

export const INSTALL_FAILURE_CODES = [
  "component_not_published",
  "unsupported_platform",
  "network",
  "digest_mismatch",
  "extract",
  "no_space",
  "permission",
  "smoke_test",
] as const;

export interface VideoToolDialog {
  mode: "installing" | "failed";
  progress: number | null;
  code: string | null;
  // Jobs waiting for the component.
  waitingJobs: string[];
}

export function videoToolDialog(state: unknown): VideoToolDialog | null {
  if (!isObject(state) || typeof state.schema !== "number" || !isObject(state.component)) return null;
  const component = state.component;
  const jobs = Array.isArray(state.jobs) ? state.jobs.filter(isObject) : [];
  const waitingJobs = jobs.filter((job) => job.phase === "installing" && typeof job.id === "string").map((job) => job.id as string);
  if (component.status === "installing") {
    const progress = typeof component.progress === "number" && component.progress >= 0 && component.progress <= 1 ? component.progress : null;
    return { mode: "installing", progress, code: null, waitingJobs };
  }
  if (component.status === "failed" && (INSTALL_FAILURE_CODES as readonly unknown[]).includes(component.code)) {
    return { mode: "failed", progress: null, code: component.code as string, waitingJobs };
  }
  return null;
}

// What the analytics learn from a stream of media-export states: an installation that
// ends (ready or failed) and a job that reaches an end phase, each once per run of the job. The state read at
// start only tells what had ended before.
export class MediaExportAnalytics {
  private installing = false;
  private ended = new Set<string>();

  constructor(private readonly capture: (event: string, properties: Record<string, unknown>) => void) {}

  note(state: unknown, initial = false): void {
    if (!isObject(state) || !isObject(state.component)) return;
    const status = state.component.status;
    if (status === "installing") this.installing = true;
    else if (this.installing && (status === "ready" || status === "failed")) {
      this.installing = false;
      const code = typeof state.component.code === "string" ? state.component.code : null;
      this.capture("desktop_video_tools_install", { outcome: status === "ready" ? "succeeded" : "failed", code });
    }
    for (const job of Array.isArray(state.jobs) ? state.jobs.filter(isObject) : []) {
      if (typeof job.id !== "string") continue;
      if (job.phase !== "done" && job.phase !== "failed" && job.phase !== "canceled") {
        // A retried job runs again under its id: its next end is told too.
        this.ended.delete(job.id);
        continue;
      }
      if (this.ended.has(job.id)) continue;
      this.ended.add(job.id);
      if (initial) continue;
      this.capture("desktop_video_export", {
        outcome: job.phase === "done" ? "succeeded" : job.phase === "failed" ? "failed" : "cancelled",
        container: typeof job.container === "string" ? job.container : null,
        codec: typeof job.codec === "string" ? job.codec : null,
        delivery: typeof job.delivery === "string" ? job.delivery : null,
        hardware: job.hardware === true,
      });
    }
  }
}
