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
