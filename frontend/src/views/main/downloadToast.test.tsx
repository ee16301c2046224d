import { act, render, screen } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import app from "../../i18n/locales/en_US/app.json";
import { createMockBridge, installMockBridge } from "../../framework/mock";
import { DownloadToast } from "./DownloadToast";

let uninstall = () => undefined as void;
afterEach(() => uninstall());

async function renderToast() {
  const bridge = createMockBridge({});
  uninstall = installMockBridge(bridge);
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["app"], defaultNS: "app", resources: { en: { app } }, interpolation: { escapeValue: false } });
  render(
    <I18nextProvider i18n={i18n}>
      <DownloadToast />
    </I18nextProvider>,
  );
  return bridge;
}

describe("notices no page took", () => {
  it.each([
    [{ kind: "download", status: "success", title: "ignored", subject: "cat.png" }, ["Download complete", "cat.png"]],
    // A file refused at start falls back before any product page can take it.
    [
      { kind: "import", status: "error", title: "Couldn't open this file", subject: "notes.txt", body: "Tessaran opens JPG, PNG and WebP images, and MP4, MOV and WebM video." },
      ["Couldn't open this file", "notes.txt", "Tessaran opens JPG, PNG and WebP images, and MP4, MOV and WebM video."],
    ],
  ])("shows %o", async (notice, lines) => {
    const bridge = await renderToast();
    await act(async () => bridge.deliver("tessaran://notice-fallback", { schema: 1, id: 7, actions: [], ...notice }));
    const status = await screen.findByRole("status");
    expect([...status.querySelectorAll("p")].map((p) => p.textContent)).toEqual(lines);
  });

  it.each([
    ["a success with a reveal action", "success", [{ id: "reveal", label: "Show in folder" }], true],
    ["a success without one", "success", [{ id: "focus-tab", label: "Open" }], false],
    ["a failure", "error", [{ id: "reveal", label: "Show in folder" }], false],
  ])("offers Show in folder for %s only", async (_name, status, actions, offered) => {
    const bridge = await renderToast();
    bridge.handle("open_recent_download", () => null);
    const notice = { schema: 1, id: 9, kind: "download", status, subject: "cat.png", revealPath: "/home/me/Downloads/cat.png", actions };
    await act(async () => bridge.deliver("tessaran://notice-fallback", notice));
    await screen.findByRole("status");
    const button = screen.queryByRole("button", { name: "Show in folder" });
    expect(button !== null).toBe(offered);
    if (!button) return;
    await act(async () => button.click());
    expect(bridge.calls.filter((call) => call.cmd === "open_recent_download").map((call) => call.args)).toEqual([{ path: "/home/me/Downloads/cat.png" }]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows nothing for a notice without a title", async () => {
    const bridge = await renderToast();
    await act(async () => bridge.deliver("tessaran://notice-fallback", { schema: 1, id: 8, kind: "link", status: "success", actions: [] }));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
