import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import sync from "../../i18n/locales/en_US/sync.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { SYNC_STATE_CHANGED } from "../sync/useSyncState";
import { report } from "../../services/crash";
import { CLOUD_DONE_MS, SyncButton } from "./SyncButton";

vi.mock("../../services/crash", async (importOriginal) => ({ ...(await importOriginal<typeof import("../../services/crash")>()), report: vi.fn() }));

let bridge: MockBridge;
let uninstall: () => void;
const link = (health: unknown, paused = false) => ({ paused, folderReference: "f", folderName: "F", projectReference: "p", projectName: "P", localPath: "/x", health });

async function renderButton() {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["sync"], defaultNS: "sync", resources: { en: { sync } }, interpolation: { escapeValue: false } });
  return render(
    <I18nextProvider i18n={i18n}>
      <SyncButton className="" />
    </I18nextProvider>,
  );
}

beforeEach(() => {
  bridge = createMockBridge({
    sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: false, links: [link("syncing")] }),
    sync_open_window: () => true,
  });
  uninstall = installMockBridge(bridge);
});
afterEach(() => uninstall());

describe("top-bar sync button", () => {
  it("shows the overall state, follows changes and opens the Sync window", async () => {
    await renderButton();
    const button = await screen.findByRole("button", { name: "Sync: Syncing…" });
    act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: true, links: [link({ issue: "no_access" }), link({ error: "disk" })] }));
    expect(await screen.findByRole("button", { name: "Sync: 2 folders need attention" })).toBe(button);
    fireEvent.click(button);
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "sync_open_window")).toBe(true));
  });

  it("disappears when the flag is turned off", async () => {
    const { container } = await renderButton();
    await screen.findByRole("button");
    act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: false, links: [] }));
    await waitFor(() => expect(container.querySelector("button")).toBeNull());
  });

  it("shows the cloud-done icon a while after a clean finish, then the idle cloud; a pause badge when all are paused", async () => {
    const { container } = await renderButton();
    await screen.findByRole("button", { name: "Sync: Syncing…" });
    const icon = () => container.querySelector("svg[data-icon]")?.getAttribute("data-icon");
    const badge = () => container.querySelector("[data-badge=paused]");
    expect(icon()).toBe("refresh");
    vi.useFakeTimers();
    try {
      act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: true, links: [link("ok"), link("ok", true)] }));
      expect(icon()).toBe("cloud-done");
      expect(badge()).toBeNull();
      act(() => vi.advanceTimersByTime(CLOUD_DONE_MS));
      expect(icon()).toBe("cloud-idle");
      act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: true, links: [link("ok", true), link("paused")] }));
      expect(screen.getByRole("button", { name: "Sync: All paused" })).toBeTruthy();
      expect(icon()).toBe("cloud-idle");
      expect(badge()).not.toBeNull();
      act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: true, links: [link("syncing")] }));
      act(() => bridge.deliver(SYNC_STATE_CHANGED, { flagEnabled: true, links: [link({ error: "disk" })] }));
      expect(icon()).toBe("warning-fill");
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports a failed open as sync.window", async () => {
    bridge.handle("sync_open_window", () => {
      throw "The Sync window could not be opened";
    });
    await renderButton();
    fireEvent.click(await screen.findByRole("button"));
    await waitFor(() => expect(report).toHaveBeenCalledWith("sync.window", expect.anything()));
  });
});
