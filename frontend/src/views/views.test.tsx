import { render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import app from "../i18n/locales/en_US/app.json";
import type { View } from ".";
import { VIEW_MODULES } from "./lazy";
import { ViewRoot } from "./ViewRoot";

async function translator() {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["app"], resources: { en: { app } }, interpolation: { escapeValue: false } });
  return i18n;
}

async function renderView(view: View, onReady?: () => void) {
  const i18n = await translator();
  return render(
    <I18nextProvider i18n={i18n}>
      <ViewRoot view={view} onReady={onReady} />
    </I18nextProvider>,
  );
}

describe("view modules", () => {
  // Each view is a module of its own, loaded when first drawn; its first load here is its
  // transform, which on a loaded machine alone outlasts a wait for the page. Loaded once
  // up front, the cases wait for drawing only (the lazy route itself still runs).
  beforeAll(async () => {
    await Promise.all(Object.values(VIEW_MODULES).map((load) => load()));
  });

  it("sync loads the Preferences page on its Sync pane and reports ready", async () => {
    window.history.replaceState(null, "", "/?view=sync");
    const onReady = vi.fn();
    const { container } = await renderView("sync", onReady);
    await waitFor(() => expect(container.querySelector("[data-pane]")?.getAttribute("data-pane")).toBe("sync"));
    expect(container.querySelector("main")?.dataset.view).toBe("preferences");
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    window.history.replaceState(null, "", "/");
  });

  it.each(["about", "feedback", "preferences"] as const)("%s loads its own page and reports ready", async (view) => {
    const onReady = vi.fn();
    const { container } = await renderView(view, onReady);
    await waitFor(() => expect(container.querySelector("main")?.dataset.view).toBe(view));
    await waitFor(() => expect(onReady).toHaveBeenCalled());
    expect(screen.queryByText(app.placeholder.view)).toBeNull();
  });

  it("the desktop overlay draws nothing but still reports ready", async () => {
    const onReady = vi.fn();
    const { container } = await renderView("desktop-overlay", onReady);
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    expect(container.childElementCount).toBe(0);
  });

  it("a page whose module loaded already draws in the first render, without suspending", () => {
    const Loaded = () => <main data-view="loaded" />;
    const { container } = render(<ViewRoot view="main" page={Loaded} />);
    expect(container.querySelector("main")?.dataset.view).toBe("loaded");
  });
});
