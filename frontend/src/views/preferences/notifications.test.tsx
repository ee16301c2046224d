import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import preferences from "../../i18n/locales/en_US/preferences.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { NotificationsPane } from "./NotificationsPane";
import { createSaver, defaultNotificationPreferences, notifyAllState, readinessOf, withNotifyAll, type NotificationPreferences } from "./notifications";

function deferred() {
  let resolve!: (value: unknown) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<unknown>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe("notification settings logic", () => {
  it("a change made while a save runs is saved when it ends", async () => {
    const saves: Array<{ record: NotificationPreferences; done: ReturnType<typeof deferred> }> = [];
    const stored = vi.fn();
    const saver = createSaver(defaultNotificationPreferences(), {
      save: (record) => {
        const done = deferred();
        saves.push({ record, done });
        return done.promise;
      },
      stored,
      failed: vi.fn(),
    });
    const base = defaultNotificationPreferences();
    saver.change({ ...base, completed: false });
    saver.change({ ...base, completed: false, failed: false });
    saver.change({ ...base, completed: false, failed: false, volume: 40 });
    expect(saves).toHaveLength(1);
    saves[0]!.done.resolve(null);
    await vi.waitFor(() => expect(saves).toHaveLength(2));
    expect(saves[1]!.record).toMatchObject({ completed: false, failed: false, volume: 40 });
    expect(stored).not.toHaveBeenCalled();
    saves[1]!.done.resolve(saves[1]!.record);
    await vi.waitFor(() => expect(stored).toHaveBeenCalledWith(saves[1]!.record));
  });

  it("a failed save goes back to the last stored record", async () => {
    const failed = vi.fn();
    const first = defaultNotificationPreferences();
    const saver = createSaver(first, { save: () => Promise.reject(new Error("disk")), stored: vi.fn(), failed });
    saver.change({ ...first, soundEnabled: false });
    await vi.waitFor(() => expect(failed).toHaveBeenCalledWith(first));
  });

  it.each([
    [{ readable: true, authorized: false, determined: true, alertEnabled: true }, "denied"],
    [{ readable: true, authorized: true, determined: true, alertEnabled: false }, "alert-off"],
    [{ readable: true, authorized: true, determined: true, alertEnabled: true }, "ready"],
    [{ readable: false }, "unknown"],
    [null, "unknown"],
  ])("readiness %j is %s", (value, expected) => {
    expect(readinessOf(value)).toBe(expected);
  });

  it("the header box sets all four types and reads some as indeterminate", () => {
    const base = defaultNotificationPreferences();
    expect(notifyAllState(base)).toBe("none");
    expect(notifyAllState(withNotifyAll(base, true))).toBe("all");
    expect(notifyAllState({ ...base, types: { ...base.types, video: { notifyAll: true, sound: "chime" } } })).toBe("some");
  });
});

describe("notifications pane", () => {
  let bridge: MockBridge;
  let uninstall: () => void;

  async function renderPane() {
    const i18n = i18next.createInstance().use(initReactI18next);
    await i18n.init({ lng: "en", ns: ["preferences"], defaultNS: "preferences", resources: { en: { preferences } }, interpolation: { escapeValue: false } });
    render(
      <I18nextProvider i18n={i18n}>
        <NotificationsPane />
      </I18nextProvider>,
    );
  }

  beforeEach(() => {
    bridge = createMockBridge({
      get_notification_preferences: () => defaultNotificationPreferences(),
      set_notification_preferences: (args) => args.preferences,
      get_notification_readiness: () => ({ readable: true, authorized: false, determined: true, alertEnabled: false }),
      preview_notification_sound: () => null,
    });
    uninstall = installMockBridge(bridge);
  });
  afterEach(() => uninstall());

  it("retries a failed load", async () => {
    let attempts = 0;
    bridge.handle("get_notification_preferences", () => {
      attempts += 1;
      if (attempts === 1) throw "unreadable";
      return defaultNotificationPreferences();
    });
    await renderPane();
    fireEvent.click(await screen.findByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("checkbox", { name: "Notify all creations" })).toBeTruthy();
  });

  it("notify all, sound preview and the system settings banner", async () => {
    await renderPane();
    const all = await screen.findByRole<HTMLInputElement>("checkbox", { name: "Notify all creations" });
    fireEvent.click(screen.getByRole("checkbox", { name: "Videos" }));
    await waitFor(() => expect(all.indeterminate).toBe(true));
    fireEvent.change(screen.getByRole("combobox", { name: "Sound for Images" }), { target: { value: "chime" } });
    await waitFor(() => expect(bridge.calls.find((call) => call.cmd === "preview_notification_sound")?.args).toEqual({ sound: "chime", volume: 70 }));
    await waitFor(() => expect(bridge.calls.filter((call) => call.cmd === "set_notification_preferences").length).toBeGreaterThanOrEqual(2));
    const last = bridge.calls.filter((call) => call.cmd === "set_notification_preferences").at(-1)!.args.preferences as NotificationPreferences;
    expect(last.types.image.sound).toBe("chime");
    expect(last.types.video.notifyAll).toBe(true);
    expect(await screen.findByRole("button", { name: "Open System Settings" })).toBeTruthy();
  });

  it("a refused save shows the message and the stored values", async () => {
    bridge.handle("set_notification_preferences", () => {
      throw "locked";
    });
    await renderPane();
    const completed = await screen.findByRole<HTMLInputElement>("checkbox", { name: "Completed creations" });
    fireEvent.click(completed);
    expect(await screen.findByText("Could not save your changes. Your previous settings are still active.")).toBeTruthy();
    expect(completed.checked).toBe(true);
  });
});
