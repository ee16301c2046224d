import { describe, expect, it } from "vitest";
import {
  classifyAdd,
  DEFAULT_FILTERS,
  displayPath,
  errorReasonKey,
  filtersOf,
  GB,
  homeFromPaths,
  isExpectedRefusal,
  localTarget,
  MB,
  mergeErrors,
  overallState,
  parseCustomLimit,
  parseSyncState,
  relativeTime,
  sanitizeName,
  shouldMeasure,
  volumeOf,
  widens,
  withTagChoice,
  type SyncLink,
} from "./syncModel";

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
    [[link({ health: "idle", waiting: 3 })], "syncing", 0],
    [[link({ paused: true, waiting: 3 }), link({ health: "idle" })], "some-paused", 1],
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

describe("pane helpers", () => {
  it("keeps error entries only, newest first, one per id, at most 50", () => {
    const entries = Array.from({ length: 60 }, (_, i) => ({ id: i, kind: "error", folderReference: "f", fileName: `${i}`, detail: "x", at: i }));
    const merged = mergeErrors([], [...entries, { id: 99, kind: "downloaded", folderReference: "f", fileName: "d", at: 100 }]);
    expect(merged).toHaveLength(50);
    expect(merged[0]!.id).toBe("59");
    expect(mergeErrors(merged, { id: 59, kind: "error", folderReference: "f", fileName: "dup", at: 59 }).filter((e) => e.id === "59")).toHaveLength(1);
  });

  it.each([
    [10, { key: "time.justNow" }],
    [300, { key: "time.minutes", count: 5 }],
    [7200, { key: "time.hours", count: 2 }],
    [3 * 86400, { key: "time.days", count: 3 }],
  ])("%i s ago reads %o", (ago, expected) => {
    expect(relativeTime(1_000_000 - ago, 1_000_000)).toEqual(expected);
  });

  it.each([
    [undefined, 0, true],
    [500 * MB, 500 * MB + 999_999, false],
    [500 * MB, 501 * MB, true],
    [10_000, 10_200, true],
    [0, 500, false],
  ])("measured at %s, now %i: measure again %s", (last, now, expected) => {
    expect(shouldMeasure(last, now)).toBe(expected);
  });

  it("tells a widening filter change from a narrowing one", () => {
    expect(widens(DEFAULT_FILTERS, { ...DEFAULT_FILTERS, designs: true })).toBe(true);
    expect(widens(DEFAULT_FILTERS, { ...DEFAULT_FILTERS, images: false })).toBe(false);
    expect(widens({ ...DEFAULT_FILTERS, maxFileBytes: 10 * MB }, DEFAULT_FILTERS)).toBe(true);
    expect(widens({ ...DEFAULT_FILTERS, likedOnly: true }, DEFAULT_FILTERS)).toBe(true);
    // Status and tag choices: one more id, or none, passes more; one fewer does not.
    const approved = withTagChoice(DEFAULT_FILTERS, "status", 11, true);
    expect(approved).toMatchObject({ statusIds: [11], restrictStatuses: true });
    expect(widens(approved, withTagChoice(approved, "status", 12, true))).toBe(true);
    expect(widens(approved, withTagChoice(approved, "status", 11, false))).toBe(true);
    expect(widens(withTagChoice(approved, "status", 12, true), approved)).toBe(false);
    expect(widens(DEFAULT_FILTERS, withTagChoice(DEFAULT_FILTERS, "tag", 5, true))).toBe(false);
  });

  it.each([
    ["sync-error:destination-not-empty:12", "exists", true],
    ["sync-error:folder-name-not-allowed", "failed", true],
    ["This folder is already linked", "failed", true],
    ["database is locked", "failed", false],
  ])("add failure %s is %s (expected refusal %s)", (message, kind, expected) => {
    const selection = { projectReference: "p", projectName: "P", folderReference: "f", folderName: "F" };
    const outcome = classifyAdd(selection, { status: "rejected", reason: message });
    expect(outcome.kind).toBe(kind);
    if (outcome.kind === "exists") expect(outcome.items).toBe(12);
    expect(isExpectedRefusal(message)).toBe(expected);
  });

  it("finds the home folder from the links' paths", () => {
    expect(homeFromPaths(["/mnt/x", "/home/ana/Tessaran/a"])).toBe("/home/ana");
    expect(homeFromPaths(["/srv/x"])).toBeNull();
    expect(filtersOf({ filters: { designs: true, statusIds: ["s", 3, 1.5], tagIds: [-4] } })).toEqual({ ...DEFAULT_FILTERS, designs: true, statusIds: [3], tagIds: [-4] });
  });
});
