import { describe, expect, it, vi } from "vitest";
import {
  adviceKey,
  classifyError,
  compareVersions,
  createUpdater,
  FOCUS_CHECK_SPACING_MS,
  isMandatory,
  notesLines,
  progressPercent,
  promptKey,
  promptVisible,
  type DownloadEvent,
  type UpdaterDeps,
} from "./updates";

describe("version order", () => {
  it.each([
    ["1.2.3", "1.2.3", 0],
    ["v1.2.4", "1.2.3", 1],
    ["1.10.0", "1.9.9", 1],
    ["10.0.0", "9.99.99", 1],
    ["1.0.0", "1.0.0-rc.1", 1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-beta.2", "1.0.0-beta.11", -1],
    ["1.0.0-rc.1", "1.0.0-beta.11", 1],
    ["1.0.0+build.5", "1.0.0", 0],
    ["99999999999999999999.0.0", "99999999999999999998.0.0", 1],
    ["01.0.0", "1.0.0", null],
    ["1.0", "1.0.0", null],
    ["1.0.0-01", "1.0.0", null],
  ])("%s against %s", (left, right, expected) => {
    expect(compareVersions(left, right)).toBe(expected);
  });

  it.each([
    [{ minimumSupportedVersion: "1.6.0" }, "1.5.0", true],
    [{ minimumSupportedVersion: "1.5.0" }, "1.5.0", false],
    [{ minimumSupportedVersion: "garbage" }, "1.5.0", false],
    [{ minimumSupportedVersion: 2 }, "1.5.0", false],
    [null, "1.5.0", false],
  ])("minimum %j over %s is mandatory: %s", (raw, current, expected) => {
    expect(isMandatory(raw, current)).toBe(expected);
  });
});

describe("failure classification and advice", () => {
  it.each([
    ["failed to move the new app into place: EACCES", "filesystem", "privileged-replacement"],
    ["error sending request for url (https://cdn/x)", "network", "network"],
    ["DNS lookup failed", "network", "network"],
    ["the signature of update.AppImage does not verify", "signature", "signature"],
    ["Permission denied (os error 13)", "permission", "permission"],
    ["No space left on device", "filesystem", "filesystem"],
    ["could not restart", "relaunch", "relaunch"],
    ["something odd", "unexpected", "unexpected"],
  ])("%s", (message, code, kind) => {
    expect(classifyError(message)).toEqual({ code, kind });
  });

  it.each([
    ["network", "downloads", "advice.network"],
    ["signature", "program-files", "advice.signature"],
    ["blocked-install-location", "app-translocation", "advice.translocation"],
    ["permission", "downloads", "advice.moveApp"],
    ["filesystem", "desktop", "advice.moveApp"],
    ["privileged-replacement", "program-files", "advice.replaceInstalled"],
    ["unexpected", "program-files", "advice.generic"],
  ] as const)("%s at %s", (kind, location, key) => {
    expect(adviceKey(kind, location)).toBe(key);
  });

  it("cleans release notes and caps the percentage", () => {
    expect(notesLines("- One\n\n • Two \n* Three")).toEqual(["One", "Two", "Three"]);
    expect(progressPercent({ downloaded: 150, total: 100 })).toBe(100);
    expect(progressPercent({ downloaded: 1, total: 3 })).toBe(33);
    expect(progressPercent({ downloaded: 10, total: null })).toBeNull();
  });
});

function harness(overrides: Partial<UpdaterDeps> = {}) {
  let clock = 0;
  const deps: UpdaterDeps = {
    runtime: true,
    check: vi.fn(async () => ({ version: "1.6.0", currentVersion: "1.5.0", body: "- New", rawJson: {} })),
    installLocation: vi.fn(async () => "local-app-data"),
    downloadAndInstall: vi.fn(async (onEvent: (event: DownloadEvent) => void) => {
      onEvent({ event: "Started", data: { contentLength: 100 } });
      onEvent({ event: "Progress", data: { chunkLength: 60 } });
      onEvent({ event: "Progress", data: { chunkLength: 40 } });
      onEvent({ event: "Finished" });
    }),
    restart: vi.fn(async () => undefined),
    capture: vi.fn(),
    report: vi.fn(),
    now: () => clock,
    ...overrides,
  };
  return { deps, updater: createUpdater(deps), advance: (ms: number) => (clock += ms) };
}

describe("update controller", () => {
  it("outside the runtime it is disabled and checks nothing", async () => {
    const { deps, updater } = harness({ runtime: false });
    await updater.check("manual");
    expect(updater.snapshot.state).toBe("disabled");
    expect(deps.check).not.toHaveBeenCalled();
  });

  it("focusing twice within fifteen minutes checks once", async () => {
    const { deps, updater, advance } = harness();
    await updater.check("focus");
    advance(FOCUS_CHECK_SPACING_MS - 1);
    await updater.check("focus");
    expect(deps.check).toHaveBeenCalledTimes(1);
    advance(1);
    await updater.check("focus");
    expect(deps.check).toHaveBeenCalledTimes(2);
  });

  it("checks, downloads with progress, installs and restarts", async () => {
    const { deps, updater } = harness();
    const states: string[] = [];
    updater.subscribe((next) => states.push(next.state));
    await Promise.all([updater.check("startup"), updater.check("manual")]);
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(updater.snapshot).toMatchObject({ state: "available", installLocation: "local-app-data", update: { version: "1.6.0", isMandatory: false } });
    await updater.install();
    expect(updater.snapshot.progress).toEqual({ downloaded: 100, total: 100 });
    expect([...new Set(states)]).toEqual(["checking", "available", "downloading", "installing", "ready-to-relaunch"]);
    expect(deps.restart).toHaveBeenCalledTimes(1);
    expect(deps.capture).toHaveBeenCalledWith("desktop_update_available", { current_version: "1.5.0", new_version: "1.6.0", mandatory: false });
  });

  it("a translocated program refuses to install without downloading", async () => {
    const { deps, updater } = harness({ installLocation: vi.fn(async () => "app-translocation") });
    await updater.check("startup");
    await updater.install();
    expect(deps.downloadAndInstall).not.toHaveBeenCalled();
    expect(updater.snapshot).toMatchObject({ state: "error", errorCode: "permission", failureKind: "blocked-install-location", error: { key: "advice.translocation" } });
    expect(updater.snapshot.update?.version).toBe("1.6.0");
  });

  it("a network failure keeps the update for a retry and is not reported", async () => {
    const { deps, updater } = harness({ downloadAndInstall: vi.fn(async () => Promise.reject(new Error("connection reset"))) });
    await updater.check("startup");
    await updater.install();
    expect(updater.snapshot).toMatchObject({ state: "error", errorCode: "network", update: { version: "1.6.0" } });
    expect(deps.report).not.toHaveBeenCalled();
  });

  it("a failed restart is its own state; trying again restarts", async () => {
    let attempts = 0;
    const { deps, updater } = harness({
      restart: vi.fn(async () => {
        attempts += 1;
        if (attempts === 1) throw new Error("restart refused");
      }),
    });
    await updater.check("startup");
    await updater.install();
    expect(updater.snapshot.state).toBe("relaunch-error");
    await updater.install();
    expect(deps.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(updater.snapshot.state).toBe("ready-to-relaunch");
  });
});

describe("prompt visibility", () => {
  const base = harness().updater.snapshot;
  const update = { version: "1.6.0", currentVersion: "1.5.0", body: "", isMandatory: false };
  it.each([
    [{ ...base, state: "available" as const, update }, false, null, true],
    [{ ...base, state: "available" as const, update }, false, "1.6.0-optional", false],
    [{ ...base, state: "up-to-date" as const }, false, null, false],
    [{ ...base, state: "up-to-date" as const }, true, null, true],
    [{ ...base, state: "error" as const }, true, null, true],
    [{ ...base, state: "idle" as const }, true, null, false],
  ])("case %#", (snapshot, manual, dismissed, shown) => {
    expect(promptVisible(snapshot, manual, dismissed)).toBe(shown);
  });

  it("keys the prompt by version and requirement", () => {
    expect(promptKey({ ...base, state: "available", update: { ...update, isMandatory: true } })).toBe("1.6.0-required");
    expect(promptKey({ ...base, state: "up-to-date" })).toBe("up-to-date");
  });
});
