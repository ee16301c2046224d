// The shell's menus: the tab and link context menus (shown natively, answered by an event)
// and the application menu's and shortcuts' desktop actions.

import { invoke } from "../framework/transport";
import { readItem, removeItem, StorageKey, writeItem } from "../services/storage";
import type { ChromeCommand } from "./webEvents";
import { closeOthers, closeToRight, findTab, isFixedId, isTabColor, isTabLabel, menuFlags, setColor, type StripState } from "./tabs";
import { isObject } from "../services/isObject";

export interface MenuHost {
  strip(): StripState;
  setState(next: StripState): void;
  now(): number;
  // A menu is up: the active webview does not take the focus back meanwhile.
  setMenuOpen(open: boolean): void;
  // An event from a tab that is not (or no longer) in the strip.
  ignored(tabId: unknown): boolean;
  openUrl(url: string, options: { forceNewTab?: boolean; sourceTabId?: string }): void;
  activateTab(id: string): void;
  newTab(): void;
  closeTab(id: string): void;
  reopenClosed(): void;
  duplicateTab(id: string, select: boolean): void;
  renameTab(id: string, text: string): void;
  reloadTab(id: string, options?: { force?: boolean }): Promise<void>;
  productShortcut(key: unknown): void;
  toggleChrome(command: ChromeCommand): void;
  // The view's inline rename field for the tab.
  rename(id: string): void;
  // A setting the view reads changed: it is built again.
  refresh(): void;
  call(operation: string, promise: Promise<unknown>, consoleText?: string): void;
  capture(event: string, properties?: Record<string, unknown>): void;
}

// Menu and shortcut actions on the tab strip.
const TAB_ACTIONS = new Set(["new-tab", "reopen-closed-tab", "close-tab", "reload-tab"]);

// Desktop actions that only say how a window came up: analytics, nothing else.
const WINDOW_OPENED_ACTIONS: Record<string, { event: string; properties: Record<string, unknown> }> = {
  "main-window-opened-native-menu": { event: "desktop_app_reactivated", properties: { trigger: "native-menu" } },
  "main-window-opened-single-instance": { event: "desktop_app_reactivated", properties: { trigger: "single-instance" } },
  "main-window-opened-dock": { event: "desktop_app_reactivated", properties: { trigger: "dock" } },
  "sync-window-opened-native-menu": { event: "desktop_sync_window_opened", properties: { source: "native-menu" } },
};

export class ShellMenus {
  constructor(private readonly host: MenuHost) {}

  showTabMenu(id: string, x: number, y: number): void {
    const tab = findTab(this.host.strip(), id);
    if (!tab) return;
    this.host.setMenuOpen(true);
    this.host.call(
      "tab-menu",
      invoke("show_tab_context_menu", {
        tabId: id,
        tabTitle: tab.customTitle ?? tab.title,
        showProjectName: readItem(StorageKey.showProjectNameInTabs) === "true",
        customColor: tab.customColor ?? null,
        x,
        y,
        ...menuFlags(this.host.strip(), id),
      }),
      "Could not show the tab context menu",
    );
  }

  private linkMenu: { tabId: string; url: string } | null = null;

  onLinkMenu(payload: unknown): void {
    if (!isObject(payload) || this.host.ignored(payload.tabId) || typeof payload.x !== "number" || typeof payload.y !== "number") return;
    if (typeof payload.url !== "string") return;
    this.linkMenu = { tabId: payload.tabId as string, url: payload.url };
    this.host.setMenuOpen(true);
    this.host.call(
      "link-menu",
      invoke("show_link_context_menu", { tabId: payload.tabId as string, x: payload.x, y: payload.y + 52 }),
      "Could not show the link context menu",
    );
  }

  onTabMenuAction(payload: unknown): void {
    this.host.setMenuOpen(false);
    if (!isObject(payload) || payload.type === "close" || typeof payload.action !== "string" || !isTabLabel(payload.tabId)) return;
    const id = payload.tabId;
    const tab = findTab(this.host.strip(), id);
    if (!tab) return;
    const action = payload.action;
    this.host.capture("desktop_tab_context_menu_action", { action: action.startsWith("color-") ? "color" : action });
    if (action.startsWith("color-")) {
      const color = action.slice(6);
      this.host.setState(setColor(this.host.strip(), id, isTabColor(color) ? color : null));
      return;
    }
    switch (action) {
      case "rename":
        this.host.rename(id);
        return;
      case "reset-name":
        this.host.renameTab(id, "");
        return;
      case "new-tab":
        this.host.newTab();
        return;
      case "duplicate":
        this.host.duplicateTab(id, true);
        return;
      case "reload":
        void this.host.reloadTab(id, { force: true });
        return;
      case "copy-url":
        navigator.clipboard?.writeText(tab.url).catch(() => undefined);
        return;
      case "open-in-browser":
        this.host.call("open-external", invoke("open_external_url", { url: tab.url }));
        return;
      case "close-tab":
        this.host.closeTab(id);
        return;
      case "close-others":
        this.host.setState(closeOthers(this.host.strip(), id, this.host.now()));
        return;
      case "close-right":
        this.host.setState(closeToRight(this.host.strip(), id, this.host.now()));
        return;
      case "reopen":
        this.host.reopenClosed();
        return;
      case "toggle-project-name": {
        const on = readItem(StorageKey.showProjectNameInTabs) === "true";
        if (on) removeItem(StorageKey.showProjectNameInTabs);
        else writeItem(StorageKey.showProjectNameInTabs, "true");
        this.host.refresh();
      }
    }
  }

  // The menu's choice names the tab; the link is the one the menu was shown for.
  onLinkMenuAction(payload: unknown): void {
    this.host.setMenuOpen(false);
    const menu = this.linkMenu;
    this.linkMenu = null;
    if (!isObject(payload) || payload.action !== "open-new-tab" || menu === null) return;
    if (isTabLabel(payload.tabId) && payload.tabId !== menu.tabId) return;
    this.host.openUrl(menu.url, { forceNewTab: true, sourceTabId: menu.tabId });
  }

  onDesktopAction(payload: unknown): void {
    if (typeof payload !== "string") return;
    const active = this.host.strip().activeTabId;
    if (payload.startsWith("product-shortcut:")) {
      this.host.productShortcut(payload.slice("product-shortcut:".length));
      return;
    }
    const opened = WINDOW_OPENED_ACTIONS[payload];
    if (opened) {
      this.host.capture(opened.event, opened.properties);
      return;
    }
    if (TAB_ACTIONS.has(payload)) this.host.capture("desktop_tab_action", { action: payload });
    switch (payload) {
      case "new-tab":
        this.host.newTab();
        return;
      case "reopen-closed-tab":
        this.host.reopenClosed();
        return;
      case "close-tab":
        // A fixed tab is never closed, and Ctrl+W on one must not close the window: with
        // "keep running" off that would end the program.
        if (!isFixedId(active)) this.host.closeTab(active);
        return;
      case "reload-tab":
        void this.host.reloadTab(active);
        return;
      case "edit-undo":
      case "edit-redo":
      case "edit-select-all":
        if (this.editShellField(payload)) return;
        break;
    }
    switch (payload) {
      case "edit-undo":
      case "edit-redo":
        this.host.call(
          "edit",
          invoke("send_edit_history", { tabId: active, redo: payload === "edit-redo" }),
          payload === "edit-undo" ? "Could not send undo to the tab" : "Could not send edit history to the tab",
        );
        return;
      case "edit-select-all":
        this.host.call("edit", invoke("send_edit_selection", { tabId: active }), "Could not send select all to the tab");
        return;
      case "paste-without-connections":
        this.host.call("edit", invoke("send_paste_without_connections", { tabId: active }), "Could not send paste without connections to the tab");
        return;
      case "open-assistant":
        this.host.activateTab("home");
        this.host.toggleChrome("toggle_tessaran_agent");
        return;
      case "debug-simulate-night":
        this.host.call("debug", invoke("debug_simulate_overnight_idle", { activeTabId: active }));
        return;
      case "debug-simulate-blank":
        this.host.call("debug", invoke("debug_simulate_blank_tab"));
        return;
      case "debug-open-active-tab":
        this.host.call("debug", invoke("open_tab_devtools", { tabId: active }), "Could not open tab DevTools");
        return;
      case "debug-log-webviews":
        this.host.call("debug", invoke("get_webview_diagnostics"), "Could not read webview diagnostics");
        return;
    }
  }

  // Edit actions go to the shell page's own field when one has focus.
  private editShellField(action: string): boolean {
    const element = document.activeElement;
    if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) return false;
    if (action === "edit-select-all") element.select();
    else document.execCommand(action === "edit-redo" ? "redo" : "undo");
    return true;
  }
}
