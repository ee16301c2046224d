import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { beforeEach, describe, expect, it, vi } from "vitest";
import updater from "../../i18n/locales/en_US/updater.json";
import type { DownloadEvent, UpdaterDeps } from "../../shell/updates";
import { UpdatePrompt } from "./UpdatePrompt";

function deps(overrides: Partial<UpdaterDeps> = {}): UpdaterDeps {
  return {
    runtime: true,
    check: vi.fn(async () => ({ version: "2.0.0", currentVersion: "1.5.0", body: "• Faster\n- Safer", rawJson: { minimumSupportedVersion: "1.9.0" } })),
    installLocation: vi.fn(async () => "local-app-data"),
    downloadAndInstall: vi.fn(async (onEvent: (event: DownloadEvent) => void) => onEvent({ event: "Finished" })),
    restart: vi.fn(async () => undefined),
    capture: vi.fn(),
    report: vi.fn(),
    now: () => 0,
    ...overrides,
  };
}

async function renderPrompt(d: UpdaterDeps) {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["updater"], defaultNS: "updater", resources: { en: { updater } }, interpolation: { escapeValue: false } });
  const onObscure = vi.fn();
  render(
    <I18nextProvider i18n={i18n}>
      <UpdatePrompt onObscure={onObscure} deps={d} />
    </I18nextProvider>,
  );
  return onObscure;
}

describe("update prompt", () => {
  beforeEach(() => window.sessionStorage.clear());

  it("a mandatory update offers no way out and ignores Escape", async () => {
    const onObscure = await renderPrompt(deps());
    const dialog = await screen.findByRole("dialog", { name: "Update required" });
    expect(screen.getByText("Update to Tessaran 2.0.0 to keep using the app.")).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(["Faster", "Safer"]);
    expect(screen.queryByRole("button", { name: "Next start" })).toBeNull();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Update required" })).toBeTruthy();
    await waitFor(() => expect(onObscure).toHaveBeenLastCalledWith(true));
  });

  it("an optional update can wait for the next start", async () => {
    const d = deps({ check: vi.fn(async () => ({ version: "1.6.0", currentVersion: "1.5.0", body: "", rawJson: {} })) });
    const onObscure = await renderPrompt(d);
    fireEvent.click(await screen.findByRole("button", { name: "Next start" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // Told after the render that removed the prompt, not with it.
    await waitFor(() => expect(onObscure).toHaveBeenLastCalledWith(false));
    expect(d.capture).toHaveBeenCalledWith("desktop_update_prompt_dismissed", expect.objectContaining({ new_version: "1.6.0" }));
  });

  it("“Next start” outlives a reload of the page, for that version only", async () => {
    const offering = (version: string) => deps({ check: vi.fn(async () => ({ version, currentVersion: "1.5.0", body: "", rawJson: {} })) });
    await renderPrompt(offering("1.6.0"));
    fireEvent.click(await screen.findByRole("button", { name: "Next start" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    cleanup();  // the renderer is recovered: the page loads again
    const again = offering("1.6.0");
    await renderPrompt(again);
    await waitFor(() => expect(again.installLocation).toHaveBeenCalled());
    await new Promise((settled) => setTimeout(settled, 0));
    expect(screen.queryByRole("dialog")).toBeNull();

    cleanup();
    await renderPrompt(offering("1.7.0"));
    expect(await screen.findByRole("dialog", { name: "Update available" })).toBeTruthy();
  });

  it("a translocated program refuses to install without downloading", async () => {
    const d = deps({ installLocation: vi.fn(async () => "app-translocation") });
    await renderPrompt(d);
    fireEvent.click(await screen.findByRole("button", { name: "Update now" }));
    expect(await screen.findByRole("dialog", { name: "Tessaran can’t update from here" })).toBeTruthy();
    expect(screen.getByText(updater.advice.translocation)).toBeTruthy();
    expect(d.downloadAndInstall).not.toHaveBeenCalled();
  });
});
