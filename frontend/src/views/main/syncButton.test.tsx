import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import sync from "../../i18n/locales/en_US/sync.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { SYNC_STATE_CHANGED } from "../sync/useSyncState";
import { SyncButton } from "./SyncButton";

let bridge: MockBridge;
let uninstall: () => void;
const link = (health: unknown) => ({ folderReference: "f", folderName: "F", projectReference: "p", projectName: "P", localPath: "/x", health });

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
});
