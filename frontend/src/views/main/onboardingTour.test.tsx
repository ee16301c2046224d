import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import onboarding from "../../i18n/locales/en_US/onboarding.json";
import { setAnalyticsHook } from "../../services/crash";
import { OnboardingTour } from "./OnboardingTour";

let bridge: MockBridge;
let uninstall: () => void;
let analytics: Array<{ event: string; properties: Record<string, unknown> }>;
const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd);

async function renderTour() {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["onboarding"], defaultNS: "onboarding", resources: { en: { onboarding } }, interpolation: { escapeValue: false } });
  const onObscure = vi.fn();
  render(
    <I18nextProvider i18n={i18n}>
      <OnboardingTour eligible onObscure={onObscure} />
    </I18nextProvider>,
  );
  return onObscure;
}

const step = () => document.querySelector<HTMLElement>("[data-tour-step]")?.dataset.tourStep;

beforeEach(() => {
  analytics = [];
  setAnalyticsHook((event, properties) => analytics.push({ event, properties }));
  bridge = createMockBridge({
    get_onboarding_status: () => ({ completed: false, checklist: null, progress: { import: false, downloads: false } }),
    get_onboarding_heroes: () => ({ heroes: { welcome: { type: "image", url: "tessaran-local://localhost/onboarding/welcome.0123456789ab.webp" }, sync: { type: "image", url: "https://evil.test/x.webp" } } }),
    prefetch_onboarding_heroes: () => null,
    get_download_directory: () => ({ path: "/home/a/Downloads", defaultPath: "/home/a/Downloads", chosenPath: null, askEachTime: false }),
    sync_get_state: () => ({ flagEnabled: false, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
    complete_onboarding: () => null,
    sync_open_window: () => {
      throw "no window";
    },
  });
  uninstall = installMockBridge(bridge);
});

afterEach(() => {
  uninstall();
  setAnalyticsHook(null);
});

describe("welcome tour", () => {
  it("a tour answered on another computer never shows", async () => {
    bridge.handle("get_onboarding_status", () => ({ completed: true, checklist: null, progress: {} }));
    await renderTour();
    await waitFor(() => expect(calls("get_onboarding_status")).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls("get_download_directory")).toHaveLength(0);
  });

  it("with sync off walks four steps by keyboard and completes once", async () => {
    const onObscure = await renderTour();
    const dialog = await screen.findByRole("dialog", { name: "Welcome tour" });
    await waitFor(() => expect(onObscure).toHaveBeenLastCalledWith(true));
    expect(screen.getByText("Tessaran, now part of your desktop")).toBeTruthy();
    expect(dialog.querySelector("img")!.getAttribute("src")).toBe("tessaran-local://localhost/onboarding/welcome.0123456789ab.webp");
    expect(document.activeElement?.textContent).toBe("Show me around");
    const seen = [step()];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(document.activeElement!);
      seen.push(step());
    }
    expect(seen).toEqual(["welcome", "downloads", "shortcuts", "import"]);
    expect(screen.getByRole("group", { name: "Tour progress" }).children).toHaveLength(4);
    fireEvent.click(screen.getByRole("button", { name: "Start creating" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("complete_onboarding")).toHaveLength(1);
    // Told after the render that removed the tour, not with it.
    await waitFor(() => expect(onObscure).toHaveBeenLastCalledWith(false));
    expect(analytics.filter((entry) => entry.event === "desktop_onboarding_step_viewed").map((entry) => entry.properties.step)).toEqual(seen);
    expect(analytics.find((entry) => entry.event === "desktop_onboarding_finished")?.properties).toEqual({ reason: "completed", downloads_configured: false, sync_configured: false });
  });

  it("Escape skips; the desktop action replays without storing again", async () => {
    await renderTour();
    const dialog = await screen.findByRole("dialog");
    // The replay asked for at the very moment the tour leaves the page (before React's
    // effects after that render have run) still replays it.
    const gone = new Promise<void>((resolve) => {
      const watch = new MutationObserver(() => {
        if (screen.queryByRole("dialog")) return;
        watch.disconnect();
        bridge.deliver("tessaran://desktop-action", "welcome-tour");
        resolve();
      });
      watch.observe(document.body, { childList: true, subtree: true });
    });
    fireEvent.keyDown(dialog, { key: "Escape" });
    await gone;
    expect(analytics.find((entry) => entry.event === "desktop_onboarding_finished")?.properties.reason).toBe("skipped");
    await screen.findByRole("dialog");
    expect(step()).toBe("welcome");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("complete_onboarding")).toHaveLength(1);
  });

  it("with sync on has the Sync step; a failed open says so", async () => {
    bridge.handle("sync_get_state", () => ({ flagEnabled: true, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }));
    await renderTour();
    await screen.findByRole("dialog");
    fireEvent.click(screen.getByRole("button", { name: "Go to step 3 of 5" }));
    expect(step()).toBe("sync");
    // An offered hero from anywhere but the app's own scheme is not used.
    expect(document.querySelector("img")!.getAttribute("src")).not.toContain("evil.test");
    fireEvent.click(screen.getByRole("button", { name: "Choose a project" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Tessaran could not open the Sync window. Try again, or open it later in Preferences.");
  });
});
