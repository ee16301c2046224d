import { describe, expect, it } from "vitest";
import { videoToolDialog } from "./mediaExport";

describe("video tool dialog", () => {
  it.each([
    [{ schema: 3, component: { status: "absent", available: true, version: "8.0" }, codecs: [], jobs: [] }, null],
    [{ schema: 3, component: { status: "installing", progress: 0.5 }, jobs: [{ id: "clip-1", phase: "installing" }] }, { mode: "installing", progress: 0.5, code: null, waitingJobs: ["clip-1"] }],
    [{ schema: 3, component: { status: "failed", code: "network" }, jobs: [] }, { mode: "failed", progress: null, code: "network", waitingJobs: [] }],
    [{ schema: 3, component: { status: "failed", code: "canceled" }, jobs: [] }, null],
    ["garbage", null],
  ])("%j", (state, expected) => expect(videoToolDialog(state)).toEqual(expected));
});
