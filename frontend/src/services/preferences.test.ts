import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge } from "../framework/mock";
import { resolveView } from "../views";
import { changePreferences, onPreferencesChanged, parsePreferencesPayload, PREFERENCES_CHANGED } from "./preferences";
import { StorageKey, readPreferences, readScale } from "./storage";

const valid = {
  keepRunningInTray: true, openLinksInApp: false, preloadTabs: true, showMenuBarIcon: true,
  showProjectNameInTabs: false, shellScale: 1.25, tabScale: 1, theme: "light",
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("views", () => {
  it.each([
    ["", "main"], ["?view=about", "about"], ["?view=sync", "sync"], ["?view=desktop-overlay", "desktop-overlay"],
    ["?view=main", "main"], ["?view=unknown", "main"], ["?view=", "main"], ["?pane=sync&view=preferences", "preferences"],
  ])("%s -> %s", (search, view) => expect(resolveView(search)).toBe(view));
});

describe("stored preferences", () => {
  it("reads defaults from an empty store and scale steps only", () => {
    expect(readPreferences()).toMatchObject({
      openLinksInApp: true, preloadTabs: true, showMenuBarIcon: true, showProjectNameInTabs: false,
      shellScale: 1, tabScale: 1, theme: "dark",
    });
    for (const [stored, expected] of [["1.25", 1.25], ["0.33", 0.33], ["1.3", 1], ["abc", 1], ["5", 5], ["6", 1]] as const) {
      localStorage.setItem(StorageKey.shellScale, stored);
      expect(readScale(StorageKey.shellScale)).toBe(expected);
    }
  });

  it("falls back to defaults when local storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readPreferences().theme).toBe("dark");
  });
});

describe("preference broadcast", () => {
  it("accepts only complete, well-typed payloads", () => {
    expect(parsePreferencesPayload(valid)).toEqual(valid);
    for (const broken of [
      null, [], "x", { ...valid, theme: "blue" }, { ...valid, shellScale: Number.NaN }, { ...valid, tabScale: "1" },
      { ...valid, preloadTabs: "true" }, Object.fromEntries(Object.entries(valid).filter(([key]) => key !== "showMenuBarIcon")),
    ]) {
      expect(parsePreferencesPayload(broken)).toBeNull();
    }
  });

  it("stores, emits and applies received sets", async () => {
    const bridge = createMockBridge();
    const uninstall = installMockBridge(bridge);
    const applied: unknown[] = [];
    await onPreferencesChanged((preferences) => applied.push(preferences));
    await changePreferences(parsePreferencesPayload(valid)!);
    expect(localStorage.getItem(StorageKey.theme)).toBe("light");
    expect(localStorage.getItem(StorageKey.openLinksInApp)).toBe("false");
    expect(bridge.emitted.map((event) => event.event)).toEqual([PREFERENCES_CHANGED]);
    bridge.deliver(PREFERENCES_CHANGED, { ...valid, theme: 3 });
    expect(applied).toEqual([valid]);
    uninstall();
  });
});
