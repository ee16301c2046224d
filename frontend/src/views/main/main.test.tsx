import { overflowOf } from "./TabStrip";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import app from "../../i18n/locales/en_US/app.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { setAnalyticsHook } from "../../services/crash";
import { StorageKey } from "../../services/storage";
import MainView, { prepare } from ".";

const ORIGIN = "https://www.tessaran.com";

async function renderMain() {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng: "en", ns: ["app"], defaultNS: "app", resources: { en: { app } }, interpolation: { escapeValue: false } });
  const rendered = render(
    <I18nextProvider i18n={i18n}>
      <MainView />
    </I18nextProvider>,
  );
  // The tabs are a module of their own: the test goes on once it has loaded and its first
  // render and effects ran, as a user's first key press comes after them.
  await act(async () => {
    await import("./TabsShell");
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return rendered;
}

// The shell listens once its controller has started, which may come after the strip is
// drawn: an event sent before then is lost, from the native side as from here.
async function deliverWhenListening(bridge: MockBridge, event: string, payload: unknown) {
  await waitFor(() => expect(bridge.listenerCount(event)).toBeGreaterThan(0));
  act(() => bridge.deliver(event, payload));
}

const tab = (id: string) => ({ id, url: `${ORIGIN}/app/${id}`, title: `Page ${id}`, documentTitle: `Page ${id}`, projectName: null, projectColor: null, projectReference: null, folderReference: null });

beforeEach(() => {
  localStorage.clear();
});

describe("main view outside the runtime", () => {
  beforeEach(() => {
    localStorage.setItem(StorageKey.tabs, JSON.stringify({ version: 1, tabs: [tab("tab-1-aaaaa"), tab("tab-2-bbbbb")], activeTabId: "tab-1-aaaaa" }));
  });

  it("draws a tablist with a roving tab stop moved by arrows, Home and End", async () => {
    await renderMain();
    const tabs = await screen.findAllByRole("tab");
    expect(tabs.map((element) => element.getAttribute("aria-label"))).toEqual(["Home", "Explore", "Projects", "Library", "Tools", "Page tab-1-aaaaa", "Page tab-2-bbbbb"]);
    expect(tabs.filter((element) => element.tabIndex === 0)).toEqual([tabs[5]]);
    fireEvent.keyDown(tabs[5]!, { key: "ArrowRight" });
    const selected = () => screen.getAllByRole("tab").find((element) => element.getAttribute("aria-selected") === "true")!;
    expect(selected().getAttribute("aria-label")).toBe("Page tab-2-bbbbb");
    expect(document.activeElement).toBe(selected());
    fireEvent.keyDown(selected(), { key: "Home" });
    expect(selected().getAttribute("aria-label")).toBe("Home");
    fireEvent.keyDown(selected(), { key: "End" });
    expect(selected().getAttribute("aria-label")).toBe("Page tab-2-bbbbb");
    fireEvent.keyDown(selected(), { key: "ArrowLeft" });
    expect(selected().getAttribute("aria-label")).toBe("Page tab-1-aaaaa");
  });

  it("orders the top bar: fixed-tab icons and search, Back and Reload, then the dynamic tabs, which alone scroll", async () => {
    await renderMain();
    await screen.findAllByRole("tab");
    const header = document.querySelector("header")!;
    const names = [...header.querySelectorAll<HTMLElement>('[role="tab"], button')].map((element) => element.getAttribute("aria-label")).filter((name) => !name?.startsWith("Close ")).slice(0, 11);
    expect(names).toEqual(["Home", "Explore", "Projects", "Library", "Tools", "Search", "Back", "Reload", "Page tab-1-aaaaa", "Page tab-2-bbbbb", "New tab"]);
    const scrolling = [...header.querySelectorAll<HTMLElement>('[role="tablist"]')].filter((list) => list.className.includes("overflow-x-auto"));
    expect(scrolling).toHaveLength(1);
    expect([...scrolling[0]!.querySelectorAll('[role="tab"]')].map((element) => element.getAttribute("aria-label"))).toEqual(["Page tab-1-aaaaa", "Page tab-2-bbbbb"]);
  });

  it("renames with Enter, cancels with Escape, closes with a middle click", async () => {
    await renderMain();
    const [first] = (await screen.findAllByRole("tab")).slice(5);
    fireEvent.doubleClick(first!);
    const field = screen.getByRole("textbox", { name: "Tab name" });
    fireEvent.change(field, { target: { value: "  Renamed  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByRole("tab", { name: "Renamed" })).toBeTruthy();
    fireEvent.doubleClick(screen.getByRole("tab", { name: "Renamed" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Tab name" }), { target: { value: "Other" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Tab name" }), { key: "Escape" });
    expect(screen.getByRole("tab", { name: "Renamed" })).toBeTruthy();
    fireEvent(screen.getByRole("tab", { name: "Renamed" }), new MouseEvent("auxclick", { bubbles: true, button: 1 }));
    expect(screen.queryByRole("tab", { name: "Renamed" })).toBeNull();
    expect(JSON.parse(localStorage.getItem(StorageKey.tabs)!).tabs.map((entry: { id: string }) => entry.id)).toEqual(["tab-2-bbbbb"]);
  });

  it("disables the new-tab button at 25 tabs", async () => {
    const many = Array.from({ length: 20 }, (_, i) => tab(`tab-${i}-xxxxx`));
    localStorage.setItem(StorageKey.tabs, JSON.stringify({ version: 1, tabs: many }));
    await renderMain();
    await screen.findAllByRole("tab");
    expect((screen.getByRole("button", { name: "New tab" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

// Start-up waits for the session check and the splash; generous limits for loaded machines.
describe("main view in the runtime", { timeout: 20_000 }, () => {
  let uninstall: () => void = () => undefined;
  afterEach(() => uninstall());

  it("shows the sign-in screen for a signed-out user and starts the browser flow", async () => {
    // A session that ended while the program was closed leaves no hint behind.
    localStorage.setItem(StorageKey.hadSession, "true");
    const bridge = createMockBridge({
      verify_tessaran_session: () => false,
      set_recent_downloads_menu: () => null,
      clear_intents_credentials: () => null,
      start_auth_callback: () => "http://127.0.0.1:45555/oauth/callback",
      open_external_url: () => null,
      stop_auth_callback: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    const captured: string[] = [];
    setAnalyticsHook((event) => void captured.push(event));
    await renderMain();
    expect(captured).toContain("desktop_app_started");
    setAnalyticsHook(null);
    const login = await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
    await act(async () => fireEvent.click(login));
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "open_external_url")).toBe(true), { timeout: 8000 });
    const started = bridge.calls.find((call) => call.cmd === "start_auth_callback")!;
    expect(started.args.expectedState).toMatch(/^[0-9a-f]{64}$/);
    const opened = new URL(bridge.calls.find((call) => call.cmd === "open_external_url")!.args.url as string);
    expect(opened.searchParams.get("state")).toBe(started.args.expectedState);
    expect(bridge.calls.some((call) => call.cmd === "set_recent_downloads_menu")).toBe(true);
    expect(localStorage.getItem(StorageKey.hadSession)).toBeNull();
  });

  it("offers the sign-in link to copy when the browser cannot be opened", async () => {
    const bridge = createMockBridge({
      verify_tessaran_session: () => false,
      set_recent_downloads_menu: () => null,
      clear_intents_credentials: () => null,
      start_auth_callback: () => "http://127.0.0.1:45555/oauth/callback",
      open_external_url: () => {
        throw "open: Operation not supported";
      },
      stop_auth_callback: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text: string) => void copied.push(text) } });
    await renderMain();
    const login = await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
    await act(async () => fireEvent.click(login));
    const alert = await screen.findByRole("alert", {}, { timeout: 8000 });
    expect(alert.textContent).toContain("Your browser could not be opened. To sign in, open this link in a browser:");
    const link = screen.getByRole("textbox", { name: "Sign-in link" }) as HTMLInputElement;
    const state = bridge.calls.find((call) => call.cmd === "start_auth_callback")!.args.expectedState as string;
    expect(new URL(link.value).searchParams.get("state")).toBe(state);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy link" })));
    expect(copied).toEqual([link.value]);
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    expect(screen.queryByText("Sign-in did not finish. Try again.")).toBeNull();
    expect(bridge.calls.some((call) => call.cmd === "stop_auth_callback")).toBe(false);
    Reflect.deleteProperty(navigator, "clipboard");
  });

  // The document drew the first screen before the page ran (index.html): the first render is
  // that screen and waits for no check, the splash while an earlier session is checked, else
  // the sign-in screen; the check's answer follows, and a session it finds opens the tabs.
  it.each([
    { hint: false, signedIn: false, first: "sign-in" },
    { hint: true, signedIn: false, first: "splash" },
    { hint: false, signedIn: true, first: "sign-in" },
  ])("first draws the $first screen (hint $hint), then follows the check (signed in $signedIn)", async ({ hint, signedIn, first }) => {
    if (hint) localStorage.setItem(StorageKey.hadSession, "true");
    let answer: (value: boolean) => void = () => undefined;
    const bridge = createMockBridge({
      verify_tessaran_session: () => new Promise<boolean>((resolve) => (answer = resolve)),
      set_recent_downloads_menu: () => null,
      clear_intents_credentials: () => null,
      sync_intents_credentials: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    const i18n = i18next.createInstance().use(initReactI18next);
    await i18n.init({ lng: "en", ns: ["app"], defaultNS: "app", resources: { en: { app } }, interpolation: { escapeValue: false } });
    await prepare();
    render(
      <I18nextProvider i18n={i18n}>
        <MainView />
      </I18nextProvider>,
    );
    expect(document.querySelector('main[aria-busy="true"]') !== null).toBe(first === "splash");
    expect(screen.queryByRole("button", { name: "Log in with browser" }) !== null).toBe(first === "sign-in");
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "verify_tessaran_session")).toBe(true));
    act(() => answer(signedIn));
    if (signedIn) {
      await screen.findAllByRole("tab", {}, { timeout: 8000 });
      expect(localStorage.getItem(StorageKey.hadSession)).toBe("true");
    } else {
      await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
      await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "set_recent_downloads_menu")).toBe(true));
      expect(localStorage.getItem(StorageKey.hadSession)).toBeNull();
    }
    expect(bridge.calls.filter((call) => call.cmd === "verify_tessaran_session")).toHaveLength(1);
  });

  // A sign-in begun on the early sign-in screen while the check is still out: the check finds a
  // session, the tabs open, and the sign-in ends whole, also when its listener was still starting.
  it("ends a sign-in begun before the check found a session: no browser, no listener left", async () => {
    let answer: (value: boolean) => void = () => undefined;
    let listening: (url: string) => void = () => undefined;
    const bridge = createMockBridge({
      verify_tessaran_session: () => new Promise<boolean>((resolve) => (answer = resolve)),
      start_auth_callback: () => new Promise<string>((resolve) => (listening = resolve)),
      stop_auth_callback: () => null,
      open_external_url: () => null,
      sync_intents_credentials: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Log in with browser" })));
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "start_auth_callback")).toBe(true));
    act(() => answer(true));
    await screen.findAllByRole("tab", {}, { timeout: 8000 });
    const stopsBefore = bridge.calls.filter((call) => call.cmd === "stop_auth_callback").length;
    await act(async () => listening("http://127.0.0.1:45555/oauth/callback"));
    await waitFor(() => expect(bridge.calls.filter((call) => call.cmd === "stop_auth_callback").length).toBeGreaterThan(stopsBefore));
    const calls = bridge.calls.map((call) => call.cmd);
    expect(calls.lastIndexOf("stop_auth_callback")).toBeGreaterThan(calls.lastIndexOf("start_auth_callback"));
    expect(calls).not.toContain("open_external_url");
    expect(calls.filter((cmd) => cmd === "start_auth_callback")).toHaveLength(1);
    expect(bridge.listenerCount("tessaran://auth-callback")).toBe(0);
  });

  it("the sign-in screen has a bar to move the frameless window by and its controls", async () => {
    const bridge = createMockBridge({
      verify_tessaran_session: () => false,
      set_recent_downloads_menu: () => null,
      clear_intents_credentials: () => null,
      is_window_maximized: () => false,
      toggle_window_maximize: () => null,
      "plugin:window|start_dragging": () => null,
      "plugin:window|minimize": () => null,
      "plugin:window|close": () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
    const bar = screen.getByRole("banner");
    fireEvent.mouseDown(bar, { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Minimize" }), { button: 0, detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.mouseDown(bar, { button: 0, detail: 2 });
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "plugin:window|close")).toBe(true));
    const windowCalls = bridge.calls.filter((call) => call.cmd.startsWith("plugin:window|") || call.cmd === "toggle_window_maximize");
    expect(windowCalls.map((call) => [call.cmd, call.args.label])).toEqual([
      ["plugin:window|start_dragging", "main"],
      ["plugin:window|minimize", "main"],
      ["plugin:window|close", "main"],
      ["toggle_window_maximize", undefined],
    ]);
  });

  it("signs in again after the session ended, with no webview of the earlier page left", async () => {
    localStorage.setItem(StorageKey.hadSession, "true");
    // The native webview table: a reloaded page finds the earlier page's tabs and overlay.
    const native = new Set(["main", "home", "explore", "tab-1-aaaaa", "desktop-overlay"]);
    const refused: string[] = [];
    const visible = new Set<string>();
    const label = (args: Record<string, unknown>) => args.label as string;
    const bridge = createMockBridge({
      verify_tessaran_session: () => true,
      sync_intents_credentials: () => null,
      clear_intents_credentials: () => null,
      set_recent_downloads_menu: () => null,
      create_tab_webview: (args) => {
        const id = (args.options as { label: string }).label;
        if (native.has(id)) {
          refused.push(id);
          throw "A webview with this tab identifier already exists";
        }
        native.add(id);
        return null;
      },
      "plugin:webview|get_all_webviews": () => [...native],
      "plugin:webview|webview_close": (args) => void native.delete(label(args)),
      "plugin:webview|webview_show": (args) => void visible.add(label(args)),
      "plugin:webview|webview_hide": (args) => void visible.delete(label(args)),
      "plugin:webview|set_webview_focus": () => null,
      take_pending_job_result_opens: () => [],
      set_managed_webview_bounds: () => null,
      tab_webview_can_go_back: () => false,
      is_window_maximized: () => false,
      start_auth_callback: () => "http://127.0.0.1:45555/oauth/callback",
      open_external_url: () => null,
      stop_auth_callback: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    await screen.findByRole("tab", { name: "Home" }, { timeout: 8000 });
    await waitFor(() => expect(bridge.calls.filter((call) => call.cmd === "create_tab_webview")).toHaveLength(1));
    expect(refused).toEqual([]);
    expect([...native]).toEqual(["main", "home"]);

    const stops = () => bridge.calls.filter((call) => call.cmd === "stop_auth_callback").length;
    expect(stops()).toBe(0);
    act(() => bridge.deliver("tessaran://auth-session-expired", null));
    const login = await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
    expect(stops()).toBe(1);  // the callback listener is stopped with the session
    await waitFor(() => expect([...native]).toEqual(["main"]));
    expect(visible.has("home")).toBe(false);
    await act(async () => fireEvent.click(login));
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "open_external_url")).toBe(true), { timeout: 8000 });
    const state = bridge.calls.find((call) => call.cmd === "start_auth_callback")!.args.expectedState as string;
    act(() => bridge.deliver("tessaran://auth-callback", `http://127.0.0.1:45555/oauth/callback?code=again&state=${state}`));
    await screen.findByRole("tab", { name: "Home" }, { timeout: 8000 });
    await waitFor(() => expect(bridge.calls.filter((call) => call.cmd === "create_tab_webview")).toHaveLength(2));
    expect(refused).toEqual([]);
    expect(native.has("home")).toBe(true);
  });

  it("brings the tabs back when signing in again in the same page, although sign-out wiped local storage", async () => {
    localStorage.setItem(StorageKey.hadSession, "true");
    localStorage.setItem(StorageKey.tabs, JSON.stringify({ version: 1, tabs: [tab("tab-1-aaaaa")], activeTabId: "home" }));
    const bridge = createMockBridge({
      verify_tessaran_session: () => true,
      sync_intents_credentials: () => null,
      clear_intents_credentials: () => null,
      set_recent_downloads_menu: () => null,
      create_tab_webview: () => null,
      "plugin:webview|get_all_webviews": () => ["main"],
      "plugin:webview|webview_close": () => null,
      "plugin:webview|webview_show": () => null,
      "plugin:webview|webview_hide": () => null,
      "plugin:webview|set_webview_focus": () => null,
      take_pending_job_result_opens: () => [],
      set_managed_webview_bounds: () => null,
      tab_webview_can_go_back: () => false,
      is_window_maximized: () => false,
      start_auth_callback: () => "http://127.0.0.1:45555/oauth/callback",
      open_external_url: () => null,
      stop_auth_callback: () => null,
      log_shell_debug: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    await screen.findByRole("tab", { name: "Page tab-1-aaaaa" }, { timeout: 8000 });

    // The native sign-out clears every webview's local storage, then ends the session.
    localStorage.clear();
    await deliverWhenListening(bridge, "tessaran://auth-session-expired", null);
    const login = await screen.findByRole("button", { name: "Log in with browser" }, { timeout: 8000 });
    expect(localStorage.getItem(StorageKey.tabs)).toBeNull();
    await act(async () => fireEvent.click(login));
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "open_external_url")).toBe(true), { timeout: 8000 });
    const state = bridge.calls.find((call) => call.cmd === "start_auth_callback")!.args.expectedState as string;
    act(() => bridge.deliver("tessaran://auth-callback", `http://127.0.0.1:45555/oauth/callback?code=again&state=${state}`));
    await screen.findByRole("tab", { name: "Home" }, { timeout: 8000 });
    const tabs = screen.getAllByRole("tab").map((element) => element.getAttribute("aria-label"));
    expect(tabs).toEqual(["Home", "Explore", "Projects", "Library", "Tools", "Page tab-1-aaaaa"]);
    // Kept again, so a restart finds it too; the sign-in page of the home tab is not.
    const stored = JSON.parse(localStorage.getItem(StorageKey.tabs)!);
    expect(stored.tabs.map((entry: { id: string; url: string }) => [entry.id, entry.url])).toEqual([["tab-1-aaaaa", `${ORIGIN}/app/tab-1-aaaaa`]]);
    expect(localStorage.getItem(StorageKey.tabs)).not.toContain("oauth-login");
  });

  it("places only webviews that exist once the tabs are entered", async () => {
    localStorage.setItem(StorageKey.hadSession, "true");
    const native = new Set(["main"]);
    const unavailable: string[] = [];
    const bridge = createMockBridge({
      verify_tessaran_session: () => true,
      sync_intents_credentials: () => null,
      "plugin:webview|get_all_webviews": () => [...native],
      create_tab_webview: (args) => void native.add((args.options as { label: string }).label),
      set_managed_webview_bounds: (args) => {
        if (native.has(args.label as string)) return null;
        unavailable.push(args.label as string);
        throw "The managed webview is not available";
      },
      "plugin:webview|webview_show": () => null,
      "plugin:webview|webview_hide": () => null,
      "plugin:webview|set_webview_focus": () => null,
      take_pending_job_result_opens: () => [],
      tab_webview_can_go_back: () => false,
      is_window_maximized: () => false,
      log_shell_debug: () => null,
      // A user whose checklist is done: the dock has nothing to show.
      get_onboarding_status: () => ({ completed: true, checklist: null, progress: {} }),
      sync_get_state: () => ({ flagEnabled: false, links: [] }),
      get_download_directory: () => ({ path: "/home/u/Downloads", chosenPath: null }),
      get_notification_preferences: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    await screen.findByRole("tab", { name: "Home" }, { timeout: 8000 });
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "sync_get_state")).toBe(true));
    act(() => {
      window.dispatchEvent(new Event("focus"));
      bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true });
    });
    await waitFor(() => expect(bridge.calls.filter((call) => call.cmd === "set_managed_webview_bounds").length).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(unavailable).toEqual([]);
  });

  it("a server-error overlay takes focus and gives it back", async () => {
    localStorage.setItem(StorageKey.hadSession, "true");
    const native = new Set(["main"]);
    const bridge = createMockBridge({
      verify_tessaran_session: () => true,
      sync_intents_credentials: () => null,
      create_tab_webview: (args) => void native.add((args.options as { label: string }).label),
      "plugin:webview|get_all_webviews": () => [...native],
      take_pending_job_result_opens: () => [],
      set_managed_webview_bounds: () => null,
      "plugin:webview|webview_show": () => null,
      "plugin:webview|webview_hide": () => null,
      "plugin:webview|set_webview_focus": () => null,
      tab_webview_can_go_back: () => false,
      is_window_maximized: () => false,
      log_shell_debug: () => null,
      reload_tab_webview: () => null,
    });
    uninstall = installMockBridge(bridge);
    await renderMain();
    const home = await screen.findByRole("tab", { name: "Home" }, { timeout: 8000 });
    home.focus();
    await deliverWhenListening(bridge, "tessaran://web-event", { tabId: "home", name: "server-error-page", payload: { status: 502 }, sourceUrl: `${ORIGIN}/app` });
    const dialog = await screen.findByRole("dialog", { name: "Tessaran hit a snag" }, { timeout: 8000 });
    const retry = screen.getByRole("button", { name: "Retry now" });
    await waitFor(() => expect(document.activeElement).toBe(retry));
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => fireEvent.click(retry));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(home));
    expect(bridge.calls.some((call) => call.cmd === "reload_tab_webview")).toBe(true);
  });
});

describe("strip scroll arrows", () => {
  it.each([
    [{ scrollLeft: 0, clientWidth: 800, scrollWidth: 800 }, { left: false, right: false }],
    [{ scrollLeft: 0, clientWidth: 800, scrollWidth: 1600 }, { left: false, right: true }],
    [{ scrollLeft: 400, clientWidth: 800, scrollWidth: 1600 }, { left: true, right: true }],
    [{ scrollLeft: 800, clientWidth: 800, scrollWidth: 1600 }, { left: true, right: false }],
  ])("%o shows %o", (metrics, expected) => {
    expect(overflowOf(metrics)).toEqual(expected);
  });
});
