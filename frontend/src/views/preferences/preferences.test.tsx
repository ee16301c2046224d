import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import preferences from "../../i18n/locales/en_US/preferences.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { PREFERENCES_CHANGED } from "../../services/preferences";
import { StorageKey } from "../../services/storage";
import { initialPane, keyCaps, nextPane, visibleShortcuts } from "./panes";
import PreferencesView, { SETTINGS_SHOW_PANE } from ".";

let bridge: MockBridge;
let uninstall: () => void;
let pending: string | null;

async function renderPreferences(search = "?view=preferences") {
  window.history.replaceState(null, "", `/${search}`);
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["preferences"], defaultNS: "preferences", resources: { en: { preferences } }, interpolation: { escapeValue: false } });
  const onReady = vi.fn();
  render(
    <I18nextProvider i18n={i18n}>
      <PreferencesView onReady={onReady} />
    </I18nextProvider>,
  );
  await waitFor(() => expect(onReady).toHaveBeenCalled());
}

const shownPane = () => document.querySelector<HTMLElement>("[data-pane]")!.dataset.pane;
const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd);

beforeEach(() => {
  localStorage.clear();
  pending = null;
  bridge = createMockBridge({
    log_shell_debug: () => null,
    take_pending_settings_pane: () => {
      const answer = pending;
      pending = null;
      return answer;
    },
    "plugin:autostart|is_enabled": () => false,
    "plugin:autostart|enable": () => null,
    get_download_directory: () => ({ path: "/home/u/Downloads", defaultPath: "/home/u/Downloads", chosenPath: null, askEachTime: false }),
    set_download_ask_each_time: () => null,
    set_download_directory: () => null,
    sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
    sync_get_activity: () => [],
    sync_take_pending_add_folder: () => null,
    get_desktop_session: () => ({ displayBackend: "X11", trayShown: true }),
  });
  uninstall = installMockBridge(bridge);
});

afterEach(() => {
  uninstall();
  window.history.replaceState(null, "", "/");
});

describe("pane choice", () => {
  it.each([
    ["?view=preferences&pane=appearance", "appearance"],
    ["?view=preferences&pane=bogus", "general"],
    ["?view=preferences", "general"],
    ["?view=preferences&pane=sync", "sync"],
    ["?view=sync", "sync"],
  ])("%s opens on %s", (search, pane) => {
    expect(initialPane(search)).toBe(pane);
  });

  it.each([
    ["tabs", "appearance", "general", "tabs"],
    [null, "shortcuts", "general", "shortcuts"],
    [null, null, "tabs", "tabs"],
    ["sync", null, "tabs", "sync"],
    ["bogus", "tabs", "tabs", "general"],
  ])("pending %s over requested %s", (pendingPane, requested, current, expected) => {
    expect(nextPane(pendingPane, requested, current as never)).toBe(expected);
  });

  it("the pending pane wins at start and over an event's pane", async () => {
    pending = "shortcuts";
    await renderPreferences("?view=preferences&pane=appearance");
    await waitFor(() => expect(shownPane()).toBe("shortcuts"));
    pending = "tabs";
    act(() => bridge.deliver(SETTINGS_SHOW_PANE, "appearance"));
    await waitFor(() => expect(shownPane()).toBe("tabs"));
    act(() => bridge.deliver(SETTINGS_SHOW_PANE, "appearance"));
    await waitFor(() => expect(shownPane()).toBe("appearance"));
  });
});

describe("shortcut table", () => {
  it("shows the Linux accelerators and hides the developer rows outside development", () => {
    const rows = visibleShortcuts("linux", false);
    expect(rows.find((row) => row.key === "fullScreen")?.caps).toEqual(["F11"]);
    expect(rows.find((row) => row.key === "quit")?.caps).toEqual(["control", "Q"]);
    expect(rows.find((row) => row.key === "preferences")?.caps).toEqual(["control", ","]);
    expect(rows.some((row) => row.section === "developer")).toBe(false);
    const windows = visibleShortcuts("windows", true);
    expect(windows.some((row) => row.key === "fullScreen" || row.key === "quit")).toBe(false);
    expect(windows.some((row) => row.section === "developer")).toBe(true);
    expect(keyCaps("CmdOrCtrl+Shift+T", "macos")).toEqual(["command", "shift", "T"]);
  });
});

describe("preferences window", () => {
  it("walks every pane with the keyboard; Done closes the window", async () => {
    await renderPreferences();
    const first = screen.getByRole("tab", { name: "General" });
    first.focus();
    const seen = [shownPane()];
    for (let i = 0; i < 6; i++) {
      fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
      seen.push(shownPane());
    }
    expect(seen).toEqual(["general", "appearance", "tabs", "shortcuts", "notifications", "sync", "general"]);
    expect(document.activeElement).toBe(first);
    expect(screen.getAllByRole("tab").filter((tab) => tab.tabIndex === 0)).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await waitFor(() => expect(calls("plugin:window|close")).toHaveLength(1));
  });

  it("where the desktop shows no tray icon, says how to get the window back and what a start at login does", async () => {
    await renderPreferences();
    expect(screen.getByText(preferences.general.keepRunningDescription)).toBeTruthy();
    expect(screen.getByText(preferences.general.launchAtLoginDescription)).toBeTruthy();
    cleanup();
    bridge.handle("get_desktop_session", () => ({ displayBackend: "Wayland", trayShown: false }));
    await renderPreferences();
    await waitFor(() => expect(screen.getByText(preferences.general.keepRunningNoTray)).toBeTruthy());
    expect(screen.getByText(preferences.general.launchAtLoginNoTray)).toBeTruthy();
    expect(screen.queryByText(preferences.general.keepRunningDescription)).toBeNull();
    expect(screen.queryByText(preferences.general.launchAtLoginDescription)).toBeNull();
  });

  it("shows no error when the folder is read, and says there is none when the read fails", async () => {
    await renderPreferences();
    await screen.findByText("/home/u/Downloads");
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    bridge.handle("get_download_directory", () => Promise.reject("Could not resolve the Downloads folder."));
    await renderPreferences();
    expect((await screen.findByRole("alert")).textContent).toBe(preferences.downloads.unavailable);
  });

  it("stores, broadcasts and reports a shell preference", async () => {
    await renderPreferences("?view=preferences&pane=appearance");
    await waitFor(() => expect(shownPane()).toBe("appearance"));
    fireEvent.click(screen.getByRole("radio", { name: "Light" }));
    expect(localStorage.getItem(StorageKey.theme)).toBe("light");
    fireEvent.click(screen.getByRole("button", { name: "Bigger: App" }));
    expect(localStorage.getItem(StorageKey.shellScale)).toBe("1.1");
    await waitFor(() => expect(bridge.emitted.filter((event) => event.event === PREFERENCES_CHANGED)).toHaveLength(2));
    expect(bridge.emitted.at(-1)!.payload).toMatchObject({ theme: "light", shellScale: 1.1 });
  });

  it("reads and changes launch at login and the download settings", async () => {
    await renderPreferences();
    const launch = await screen.findByRole("switch", { name: "Launch at login" });
    await waitFor(() => expect((launch as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(launch);
    await waitFor(() => expect(launch.getAttribute("aria-checked")).toBe("true"));
    expect(calls("plugin:autostart|enable")).toHaveLength(1);
    fireEvent.click(screen.getByRole("switch", { name: "Ask where to save each file" }));
    await waitFor(() => expect(calls("set_download_ask_each_time")[0]?.args).toEqual({ askEachTime: true }));
  });

  it("says so when launch at login cannot be read", async () => {
    bridge.handle("plugin:autostart|is_enabled", () => {
      throw "no autostart";
    });
    await renderPreferences();
    expect(await screen.findByText("Could not read the launch-at-login setting.")).toBeTruthy();
  });

  it("a cancelled folder picker stores nothing", async () => {
    bridge.handle("pick_download_directory", () => null);
    await renderPreferences();
    fireEvent.click(await screen.findByRole("button", { name: "Change…" }));
    await waitFor(() => expect(calls("pick_download_directory")).toHaveLength(1));
    expect(calls("set_download_directory")).toHaveLength(0);
  });
});

describe("video conversion tools", () => {
  const state = (component: Record<string, unknown>) => ({ schema: 3, component: { available: true, version: "8.0-tessaran.2", ...component }, codecs: [], jobs: [] });
  const row = () => document.querySelector<HTMLElement>("[data-video-tools]");
  const deliver = (component: Record<string, unknown>) => act(() => bridge.deliver("tessaran://media-export-state", state(component)));

  it("installs, shows progress, cancels, tries again and removes", async () => {
    bridge.handle("get_media_export_state", () => state({ status: "absent" }));
    bridge.handle("install_media_export_tools", () => null);
    bridge.handle("cancel_media_export_install", () => null);
    bridge.handle("get_media_export_tools_size", () => 84_200_000);
    await renderPreferences();
    expect(await screen.findByText("Video conversion tools")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    await waitFor(() => expect(calls("install_media_export_tools")).toHaveLength(1));

    deliver({ status: "installing", progress: 0 });
    expect(await screen.findByText("Preparing…")).toBeTruthy();
    deliver({ status: "installing", progress: 0.42 });
    expect(await screen.findByText("Downloading… 42%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(calls("cancel_media_export_install")).toHaveLength(1));

    deliver({ status: "failed", code: "no_space" });
    expect(await screen.findByText("There is not enough free disk space. Free up at least 400 MB and try again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(calls("install_media_export_tools")).toHaveLength(2));

    deliver({ status: "ready" });
    expect(await screen.findByText("Version 8.0-tessaran.2 · 84.2 MB")).toBeTruthy();
    for (const [refusal, shown] of [
      ["busy", "A video job is still running. Try again when it finishes."],
      ["permission", "The tools could not be saved. Check the permissions of your data folder."],
      ["system_tools", "These video tools belong to the system, not to Tessaran Desktop. Remove them with your system's package manager."],
      ["The system's ffmpeg is in use; remove it with your package manager.", "The system's ffmpeg is in use; remove it with your package manager."],
    ]) {
      bridge.handle("remove_media_export_tools", () => {
        throw refusal;
      });
      fireEvent.click(screen.getByRole("button", { name: "Remove" }));
      expect(await screen.findByRole("alert")).toHaveProperty("textContent", shown);
    }
    expect(row()!.dataset.videoTools).toBe("ready");
  });

  it("offers no Remove for the system's own tools", async () => {
    bridge.handle("get_media_export_state", () => state({ status: "ready", version: "system" }));
    bridge.handle("get_media_export_tools_size", () => 0);
    await renderPreferences();
    expect(await screen.findByText("These video tools belong to the system, not to Tessaran Desktop. Remove them with your system's package manager.")).toBeTruthy();
    expect(within(row()!).queryByRole("button")).toBeNull();
    deliver({ status: "ready", version: "8.0-tessaran.2" });
    expect(await within(row()!).findByRole("button", { name: "Remove" })).toBeTruthy();
  });

  it("shows a native answer in words and hides the row where the tools are not offered", async () => {
    bridge.handle("get_media_export_state", () => state({ status: "absent" }));
    bridge.handle("install_media_export_tools", () => "This system provides ffmpeg.");
    await renderPreferences();
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "This system provides ffmpeg.");
    deliver({ status: "unavailable", available: false });
    await waitFor(() => expect(row()).toBeNull());
  });
});
