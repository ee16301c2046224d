import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../framework/mock";
import { BOOT_DATA_ELEMENT_ID, resetBootDataForTest } from "./bootData";
import { SAVE_DELAY_MS, seedSnapshot, startSnapshotSync, type SnapshotSync } from "./settingsSnapshot";
import { StorageKey } from "./storage";

let bridge: MockBridge;
let uninstall: () => void;
let sync: SnapshotSync | undefined;
const saves = () => bridge.calls.filter((call) => call.cmd === "save_shell_settings_snapshot").map((call) => call.args);

beforeEach(() => {
  localStorage.clear();
  bridge = createMockBridge({ save_shell_settings_snapshot: (args) => args.generation });
  uninstall = installMockBridge(bridge);
});
afterEach(() => {
  sync?.dispose();
  sync = undefined;
  uninstall();
  vi.useRealTimers();
});

describe("snapshot seeding", () => {
  it("restores listed keys into a fresh profile once, keeping local values", async () => {
    bridge.handle("load_shell_settings_snapshot", () => ({
      values: {
        [StorageKey.theme]: "light", [StorageKey.tabs]: "[1]", [StorageKey.locale]: "de_DE",
        "ph_phc_key_posthog": '{"distinct_id":"d1"}', "unrelated.key": "x",
      },
    }));
    localStorage.setItem(StorageKey.locale, "fr_FR");
    expect(await seedSnapshot()).toBe("seeded");
    expect(localStorage.getItem(StorageKey.theme)).toBe("light");
    expect(localStorage.getItem(StorageKey.tabs)).toBe("[1]");
    expect(localStorage.getItem(StorageKey.locale)).toBe("fr_FR");
    expect(localStorage.getItem("ph_phc_key_posthog")).toBe('{"distinct_id":"d1"}');
    expect(localStorage.getItem("unrelated.key")).toBeNull();
    localStorage.removeItem(StorageKey.theme);
    expect(await seedSnapshot()).toBe("already-seeded");
    expect(localStorage.getItem(StorageKey.theme)).toBeNull();
  });

  // The shell window's document carries the snapshot: no command before the first frame.
  describe("served with the document", () => {
    const serve = (text: string) => {
      const element = document.createElement("script");
      element.type = "application/json";
      element.id = BOOT_DATA_ELEMENT_ID;
      element.textContent = text;
      document.head.append(element);
    };
    beforeEach(() => resetBootDataForTest());
    afterEach(() => {
      document.getElementById(BOOT_DATA_ELEMENT_ID)?.remove();
      resetBootDataForTest();
    });
    const asked = () => bridge.calls.filter((call) => call.cmd === "load_shell_settings_snapshot").length;

    it.each([
      ["a snapshot", `{"settingsSnapshot":{"values":{"${StorageKey.theme}":"light","${StorageKey.tabs}":"[\u003c/script\u003e]"}}}`, "light", "[</script>]"],
      ["no snapshot", `{"settingsSnapshot":null}`, null, null],
    ])("seeds from %s without asking the native side", async (_name, text, theme, tabs) => {
      bridge.handle("load_shell_settings_snapshot", () => ({ values: { [StorageKey.theme]: "dark" } }));
      serve(text);
      expect(await seedSnapshot()).toBe("seeded");
      expect(asked()).toBe(0);
      expect(localStorage.getItem(StorageKey.theme)).toBe(theme);
      expect(localStorage.getItem(StorageKey.tabs)).toBe(tabs);
      expect(document.getElementById(BOOT_DATA_ELEMENT_ID)).toBeNull();
    });

    it.each([
      ["nothing usable", "{not json"],
      ["no snapshot member (the file could not be read)", "{}"],
    ])("asks the native side when the document holds %s", async (_name, text) => {
      bridge.handle("load_shell_settings_snapshot", () => ({ values: { [StorageKey.theme]: "light" } }));
      serve(text);
      expect(await seedSnapshot()).toBe("seeded");
      expect(asked()).toBe(1);
      expect(localStorage.getItem(StorageKey.theme)).toBe("light");
    });
  });

  it("is unavailable when the native side fails", async () => {
    expect(await seedSnapshot()).toBe("unavailable");
    expect(localStorage.getItem(StorageKey.settingsSeeded)).toBeNull();
  });
});

describe("snapshot sync", () => {
  it("saves writes after a quiet second, with the analytics identity reduced", async () => {
    vi.useFakeTimers();
    sync = startSnapshotSync();
    localStorage.setItem(StorageKey.theme, "light");
    vi.advanceTimersByTime(SAVE_DELAY_MS - 1);
    localStorage.setItem("ph_k_posthog", '{"distinct_id":"d","$device_id":"v","$session":"s"}');
    localStorage.setItem("tessaran.desktop.recent-downloads", "[]");
    vi.advanceTimersByTime(SAVE_DELAY_MS - 1);
    expect(saves()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await sync.idle();
    expect(saves()).toEqual([
      { values: { [StorageKey.theme]: "light", ph_k_posthog: '{"distinct_id":"d","$device_id":"v"}' }, generation: 0 },
    ]);
  });

  it("saves an empty snapshot at once on clear and adopts a newer generation", async () => {
    localStorage.setItem(StorageKey.theme, "light");
    sync = startSnapshotSync();
    bridge.handle("save_shell_settings_snapshot", (args) => Math.max(5, args.generation as number));
    localStorage.clear();
    await sync.idle();
    expect(saves()).toEqual([
      { values: {}, generation: 1 },
      { values: {}, generation: 5 },
    ]);
  });
});
