import { describe, expect, it } from "vitest";
import { MediaExportAnalytics, videoToolDialog } from "./mediaExport";

describe("video tool dialog", () => {
  it.each([
    [{ schema: 3, component: { status: "absent", available: true, version: "8.0" }, codecs: [], jobs: [] }, null],
    [{ schema: 3, component: { status: "installing", progress: 0.5 }, jobs: [{ id: "clip-1", phase: "installing" }] }, { mode: "installing", progress: 0.5, code: null, waitingJobs: ["clip-1"] }],
    [{ schema: 3, component: { status: "failed", code: "network" }, jobs: [] }, { mode: "failed", progress: null, code: "network", waitingJobs: [] }],
    [{ schema: 3, component: { status: "failed", code: "canceled" }, jobs: [] }, null],
    ["garbage", null],
  ])("%j", (state, expected) => expect(videoToolDialog(state)).toEqual(expected));
});

describe("media-export analytics", () => {
  it("tells an installation's end and each job's end once; what ended before the page came is not told", () => {
    const captured: Array<[string, Record<string, unknown>]> = [];
    const analytics = new MediaExportAnalytics((event, properties) => void captured.push([event, properties]));
    const state = (status: string, jobs: unknown[] = [], code?: string) => ({ schema: 1, component: { status, code }, jobs });
    analytics.note(state("ready", [{ id: "old", phase: "done" }]), true);
    analytics.note(state("installing"));
    analytics.note(state("failed", [], "network"));
    analytics.note(state("installing"));
    analytics.note(state("ready", [{ id: "j1", phase: "converting" }]));
    analytics.note(state("ready", [{ id: "old", phase: "done" }, { id: "j1", phase: "done", container: "mp4", codec: "h264", delivery: "download" }]));
    analytics.note(state("ready", [{ id: "j1", phase: "done" }, { id: "j2", phase: "canceled" }]));
    expect(captured).toEqual([
      ["desktop_video_tools_install", { outcome: "failed", code: "network" }],
      ["desktop_video_tools_install", { outcome: "succeeded", code: null }],
      ["desktop_video_export", { outcome: "succeeded", container: "mp4", codec: "h264", delivery: "download", hardware: false }],
      ["desktop_video_export", { outcome: "cancelled", container: null, codec: null, delivery: null, hardware: false }],
    ]);
  });

  it("tells a retried job's end again", () => {
    const captured: string[] = [];
    const analytics = new MediaExportAnalytics((_event, properties) => void captured.push(String(properties.outcome)));
    const state = (phase: string) => ({ schema: 1, component: { status: "ready" }, jobs: [{ id: "j1", phase }] });
    for (const phase of ["converting", "failed", "failed", "queued", "converting", "done", "done"]) analytics.note(state(phase));
    expect(captured).toEqual(["failed", "succeeded"]);
  });
});
