import { describe, expect, it } from "vitest";
import { displayPath, errorReasonKey, GB, localTarget, MB, overallState, parseCustomLimit, parseSyncState, sanitizeName, volumeOf, type SyncLink } from "./syncModel";

const link = (patch: Partial<SyncLink>): SyncLink => ({ folderReference: "f", folderName: "F", projectReference: "p", projectName: "P", localPath: "/x", ...patch });

describe("overall sync state", () => {
  it.each([
    [[], "empty", 0],
    [[link({ health: "syncing" }), link({ health: { issue: "no_access" } })], "attention", 1],
    [[link({ failed: 2 }), link({ health: { error: "disk" } })], "attention", 2],
    [[link({ health: "syncing" }), link({ health: "starting" })], "syncing", 0],
    [[link({ health: "starting" }), link({ health: "idle" })], "starting", 0],
    [[link({ paused: true }), link({ health: "paused" })], "all-paused", 2],
    [[link({ paused: true }), link({ health: "idle" })], "some-paused", 1],
    [[link({ health: "idle" })], "up-to-date", 0],
  ] as const)("case %#: %s", (links, kind, count) => {
    expect(overallState(links as unknown as SyncLink[])).toMatchObject({ kind, count });
  });

  it("reads a state record, dropping malformed links", () => {
    expect(parseSyncState({ flagEnabled: true, links: [link({}), { nope: 1 }] })?.links).toHaveLength(1);
    expect(parseSyncState({ flagEnabled: true })).toBeNull();
  });
});

describe("local names and sizes", () => {
  it.each([
    ['a<b>c:d"e/f\\g|h?i*j', "a_b_c_d_e_f_g_h_i_j"],
    ["tab\there", "tab_here"],
    ["trailing. . ", "trailing"],
    ["", "untitled"],
    [".", "untitled"],
    ["..", "untitled"],
    ["...", "untitled"],
    ["Plain name", "Plain name"],
  ])("sanitises %j", (name, expected) => {
    expect(sanitizeName(name)).toBe(expected);
  });

  it("places a selection under the parent, its project and its folder", () => {
    expect(localTarget("/home/u/Tessaran/", "Brand: 2026", "Final/v2")).toBe("/home/u/Tessaran/Brand_ 2026/Final_v2");
    expect(localTarget("/home/u/Tessaran", "Brand", null)).toBe("/home/u/Tessaran/Brand");
  });

  it.each([
    ["1,5", GB, 1_500_000_000],
    ["12", GB, 12_000_000_000],
    ["250", MB, 250_000_000],
    ["0.0000000001", MB, null],
    ["0", GB, null],
    ["-3", GB, null],
    ["abc", GB, null],
    ["1e3", GB, null],
    ["", MB, null],
  ])("custom limit %j", (text, unit, bytes) => {
    expect(parseCustomLimit(text, unit)).toBe(bytes);
  });

  it("shows paths from home with ~ and groups volumes", () => {
    expect(displayPath("/home/u/Tessaran/A", "/home/u")).toBe("~/Tessaran/A");
    expect(displayPath("/home/uv/A", "/home/u")).toBe("/home/uv/A");
    expect(volumeOf("d:\\Sync", null)).toBe("D:");
    expect(volumeOf("/Volumes/Ext/Sync", null)).toBe("/Volumes/Ext");
    expect(volumeOf("/media/disk/Sync", "/home/u")).toBe("/media");
    expect(volumeOf("/home/u/Sync", "/home/u")).toBe("/home");
  });

  it("explains known file failures", () => {
    expect(errorReasonKey("HTTP 404 Not Found")).toEqual({ key: "errors.gone" });
    expect(errorReasonKey("API error: 500")).toEqual({ key: "errors.api" });
    expect(errorReasonKey("I/O error: no space")).toEqual({ key: "errors.io" });
    expect(errorReasonKey("odd")).toEqual({ text: "odd" });
  });
});
