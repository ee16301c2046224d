import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import app from "../../i18n/locales/en_US/app.json";
import { buildSettings } from "../../buildSettings";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { startWindowFrame } from "../../services/windowFrame";
import AboutView from ".";

let bridge: MockBridge;
let uninstall: () => void;

async function renderAbout() {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["app"], defaultNS: "app", resources: { en: { app } }, interpolation: { escapeValue: false } });
  const onReady = vi.fn();
  render(
    <I18nextProvider i18n={i18n}>
      <AboutView onReady={onReady} />
    </I18nextProvider>,
  );
  await screen.findByRole("button", { name: "Version 1.5.0, copy diagnostics" });
  return onReady;
}

const called = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd);

beforeEach(() => {
  bridge = createMockBridge({
    "plugin:app|name": () => "Tessaran",
    "plugin:app|version": () => "1.5.0",
    "plugin:app|framework_version": () => "1.0.0",
    log_shell_debug: () => null,
    clear_app_data: () => null,
  });
  uninstall = installMockBridge(bridge);
});

afterEach(() => {
  uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("about window", () => {
  it("shows the identity and reports ready", async () => {
    const onReady = await renderAbout();
    expect(onReady).toHaveBeenCalled();
    expect(screen.getByRole("heading", { name: "Tessaran" })).toBeTruthy();
  });

  it("names the web engine and toolkit by their own versions, not the user agent's WebKit number", async () => {
    bridge.handle("get_desktop_session", () => ({ displayBackend: "Wayland", trayShown: true, webEngine: "WebKitGTK 2.38.6", toolkit: "GTK 3.24.36" }));
    vi.stubGlobal("navigator", { ...navigator, userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15", platform: "Linux x86_64" });
    await renderAbout();
    const line = await screen.findByText(/WebKitGTK 2\.38\.6 · GTK 3\.24\.36/);
    expect(line.textContent).toBe("WebKitGTK 2.38.6 · GTK 3.24.36 · Wayland; Linux x86_64");
  });

  it("closes its window with its own Close button", async () => {
    await renderAbout();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(called("plugin:window|close")).toHaveLength(1));
  });

  it("copies the diagnostics from the version button", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await renderAbout();
    fireEvent.click(screen.getByRole("button", { name: "Version 1.5.0, copy diagnostics" }));
    await screen.findByText("Copied");
    const text = (writeText.mock.calls[0] as unknown as [string])[0];
    expect(text.split("\n")).toHaveLength(7);
    expect(text.startsWith("Tessaran 1.5.0\nTessaran Framework 1.0.0\n")).toBe(true);
    Reflect.deleteProperty(navigator, "clipboard");
  });

  it("a first click then a click elsewhere clears nothing; two clicks clear", async () => {
    await renderAbout();
    const button = screen.getByRole("button", { name: "Clear app data" });
    fireEvent.click(button);
    expect(button.textContent).toBe("Click again to confirm");
    fireEvent.blur(button);
    expect(button.textContent).toBe("Clear app data");
    fireEvent.click(button);
    expect(called("clear_app_data")).toHaveLength(0);
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toBe("Cleared"));
    expect(called("clear_app_data")).toHaveLength(1);
  });

  it("says so when clearing fails, then returns to idle", async () => {
    bridge.handle("clear_app_data", () => {
      throw "disk busy";
    });
    await renderAbout();
    const button = screen.getByRole("button", { name: "Clear app data" });
    vi.useFakeTimers();
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(button.textContent).toBe("Could not clear");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    expect(button.textContent).toBe("Clear app data");
  });

  it("shows release notes; Escape closes the dialog but not the window", async () => {
    buildSettings.updateEndpoint = "https://cdn.tessaran.test/latest.json";
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ version: "1.6.0", notes: "- Faster sync\n\n* New tour" }))));
    await renderAbout();
    const frame = startWindowFrame({ log: () => undefined });
    const opener = screen.getByRole("button", { name: "What’s new" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog", { name: "What’s new in 1.6.0" });
    expect(screen.getByText("You’re on version 1.5.0.")).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(["Faster sync", "New tour"]);
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(opener));
    expect(called("plugin:window|close")).toHaveLength(0);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(called("plugin:window|close")).toHaveLength(1);
    frame.dispose();
    buildSettings.updateEndpoint = "";
  });

  it("a failed manifest shows that notes could not load", async () => {
    buildSettings.updateEndpoint = "https://cdn.tessaran.test/latest.json";
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 503 })));
    await renderAbout();
    fireEvent.click(screen.getByRole("button", { name: "What’s new" }));
    expect(await screen.findByText("Couldn’t load release notes.")).toBeTruthy();
    buildSettings.updateEndpoint = "";
  });

  it("lists the licences", async () => {
    await renderAbout();
    fireEvent.click(screen.getByRole("button", { name: "Licenses" }));
    const dialog = await screen.findByRole("dialog", { name: "Licenses" });
    expect(dialog.textContent).toContain("FFmpeg · LGPL-2.1-or-later");
    expect(dialog.textContent).toContain("GNU LESSER GENERAL PUBLIC LICENSE");
    expect(dialog.textContent).toContain("MIT + Commons Clause");
  });
});
