import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import onboarding from "../../i18n/locales/en_US/onboarding.json";
import { DOCK_ACTION_EVENT, DOCK_STATE_EVENT } from "../../shell/checklistDock";
import DesktopOverlayView from ".";

let bridge: MockBridge;
let uninstall: () => void;
const actions = () => bridge.emitted.filter((event) => event.event === DOCK_ACTION_EVENT).map((event) => event.payload as Record<string, unknown>);
const snapshot = (seq: number, patch: Record<string, unknown> = {}) => ({
  rows: [
    { id: "downloads", done: false },
    { id: "import", done: true },
  ],
  folded: false,
  foldToken: 0,
  theme: "light",
  mac: false,
  downloadsPath: "/home/a/Downloads",
  syncLatestLink: null,
  syncOpenFailed: false,
  seq,
  ...patch,
});

beforeEach(async () => {
  bridge = createMockBridge({});
  uninstall = installMockBridge(bridge);
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["onboarding"], defaultNS: "onboarding", resources: { en: { onboarding } }, interpolation: { escapeValue: false } });
  render(
    <I18nextProvider i18n={i18n}>
      <DesktopOverlayView />
    </I18nextProvider>,
  );
  await waitFor(() => expect(actions()).toContainEqual({ type: "ready" }));
});

afterEach(() => uninstall());

describe("checklist overlay page", () => {
  it("renders a snapshot, acknowledges it, and reports rows and folding", async () => {
    act(() => bridge.deliver(DOCK_STATE_EVENT, snapshot(3)));
    expect(await screen.findByText("Make yourself at home")).toBeTruthy();
    expect(screen.getByText("1 of 2 done")).toBeTruthy();
    expect(actions()).toContainEqual({ type: "ack", seq: 3 });
    // An older snapshot arriving late changes nothing.
    act(() => bridge.deliver(DOCK_STATE_EVENT, snapshot(2, { rows: [{ id: "sync", done: true }] })));
    expect(screen.getByText("1 of 2 done")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Use this folder" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: /Choose a downloads folder/ }), { detail: 0 });
    expect(actions()).toContainEqual({ type: "accept-downloads", pointer: true });
    expect(actions()).toContainEqual({ type: "row", id: "downloads" });
    act(() => bridge.deliver(DOCK_STATE_EVENT, snapshot(4, { rows: [{ id: "downloads", done: true }, { id: "import", done: true }] })));
    expect(await screen.findByText("You’re all set")).toBeTruthy();
    act(() => bridge.deliver(DOCK_STATE_EVENT, snapshot(5, { folded: true, foldToken: 1 })));
    expect(await screen.findByRole("button", { name: "Show checklist" })).toBeTruthy();
    expect(screen.getByText("1/2")).toBeTruthy();
    await waitFor(() => expect(actions()).toContainEqual({ type: "collapsed", token: 1 }));
  });
});
