import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import preferences from "../../i18n/locales/en_US/preferences.json";
import sync from "../../i18n/locales/en_US/sync.json";
import { setAnalyticsHook } from "../../services/crash";
import PreferencesView from "../preferences";
import { SYNC_ACTIVITY, SyncPane } from "./SyncPane";
import type { SyncLink, SyncState } from "./syncModel";
import { SYNC_STATE_CHANGED } from "./useSyncState";

let bridge: MockBridge;
let uninstall: () => void;
let state: SyncState;
let analytics: Array<{ event: string; properties: Record<string, unknown> }>;

const link = (reference: string, patch: Partial<SyncLink> = {}): SyncLink => ({
  folderReference: reference,
  folderName: `Folder ${reference}`,
  projectReference: "p1",
  projectName: "Project one",
  localPath: `/home/ana/Tessaran/${reference}`,
  syncedBytes: 2 * 1e9,
  volumeFreeBytes: 100 * 1e9,
  ...patch,
});

async function i18n() {
  const instance = i18next.createInstance().use(initReactI18next);
  await instance.init({ lng: "en", ns: ["preferences", "sync"], defaultNS: "preferences", resources: { en: { preferences, sync } }, interpolation: { escapeValue: false } });
  return instance;
}

async function renderPane() {
  const onLoaded = vi.fn();
  render(
    <I18nextProvider i18n={await i18n()}>
      <SyncPane onLoaded={onLoaded} />
    </I18nextProvider>,
  );
  await waitFor(() => expect(onLoaded).toHaveBeenCalled());
}

const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd);

beforeEach(() => {
  localStorage.clear();
  analytics = [];
  setAnalyticsHook((event, properties) => analytics.push({ event, properties }));
  state = { flagEnabled: true, uploadsEnabled: false, links: [link("a")], mirroredFolderReferences: [], mirroredFolderOwners: {} };
  bridge = createMockBridge({
    log_shell_debug: () => null,
    take_pending_settings_pane: () => null,
    "plugin:autostart|is_enabled": () => false,
    get_download_directory: () => ({ path: "/home/ana/Downloads", defaultPath: "/home/ana/Downloads", chosenPath: null, askEachTime: false }),
    sync_get_state: () => state,
    sync_get_activity: () => [],
    sync_take_pending_add_folder: () => null,
    sync_local_folder_size: () => ({ bytes: 2 * 1e9 }),
    sync_remove_link: () => null,
    sync_set_link_paused: () => null,
    sync_set_link_max_bytes: () => null,
    sync_set_link_filters: () => null,
    sync_clear_activity_errors: () => null,
    sync_list_remote_projects: () => ({ data: [{ id: "p1", name: "Project one" }] }),
    sync_list_remote_folders: () => ({ data: [{ uuid: "f1", name: "One" }, { uuid: "f2", name: "Two" }, { uuid: "f3", name: "Three" }, { uuid: "a", name: "Linked" }] }),
    sync_suggested_local_parent: () => "/home/ana/Tessaran",
    sync_estimate_selection: () => ({ files: 3, folders: 1, bytes: 5e9, truncated: false }),
  });
  uninstall = installMockBridge(bridge);
});

afterEach(() => {
  uninstall();
  setAnalyticsHook(null);
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

describe("sync pane", () => {
  it("lists a link with its state, home-relative path, size on disk and volume", async () => {
    state.links = [link("a", { failed: 2, ignored: 1 })];
    await renderPane();
    const row = document.querySelector<HTMLElement>('[data-link="a"]')!;
    expect(within(row).getByText("~/Tessaran/a")).toBeTruthy();
    expect(within(row).getByText("2 didn't sync")).toBeTruthy();
    await waitFor(() => expect(within(row).getByText(/2 GB on disk/)).toBeTruthy());
    expect(within(row).getByText(/1 skipped/)).toBeTruthy();
    expect(screen.getByText("1 folder needs attention")).toBeTruthy();
    expect(screen.getByText("2 GB in 1 folder · 100 GB free")).toBeTruthy();
  });

  it("a state push shows a link's changed nested data and a pane-wide change on unchanged links", async () => {
    state.links = [link("a", { pending: 2 }), link("b", { health: { issue: "no_access" }, filters: { images: true } })];
    await renderPane();
    const row = (reference: string) => document.querySelector<HTMLElement>(`[data-link="${reference}"]`)!;
    expect(within(row("b")).getByText("You don't have access to this folder in Tessaran any more.")).toBeTruthy();
    await waitFor(() => expect(within(row("a")).getByText("2 GB on disk")).toBeTruthy());
    act(() => bridge.deliver(SYNC_STATE_CHANGED, { ...state, uploadsEnabled: true, links: [link("a", { pending: 2 }), link("b", { health: { issue: "folder_missing" }, filters: { images: false } })] }));
    expect(within(row("b")).getByText(/is no longer in Tessaran, or you lost access/)).toBeTruthy();
    expect(within(row("b")).getByText(/Filtered/)).toBeTruthy();
    expect(within(row("a")).getByText(/2 pending/)).toBeTruthy();
  });

  it.each([
    [{ flagEnabled: false }, "Sync is turned off on this computer."],
    [{ links: [] }, "No folders yet"],
  ])("state %o shows %s", async (patch, text) => {
    state = { ...state, ...patch };
    await renderPane();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("an unreadable state says so and still offers the pane", async () => {
    bridge.handle("sync_get_state", () => {
      throw "engine gone";
    });
    await renderPane();
    expect(screen.getByRole("alert").textContent).toBe("Could not load Sync. Try reopening this window.");
    expect(screen.getByRole("button", { name: "Add folder" })).toBeTruthy();
  });

  it("pauses at once and removes after the confirmation", async () => {
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
    await waitFor(() => expect(calls("sync_set_link_paused")[0]?.args).toEqual({ folderReference: "a", paused: true }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Folder a" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Stop syncing this folder? Local files are never deleted.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Stop syncing" }));
    expect(document.querySelector('[data-link="a"]')).toBeNull();
    await waitFor(() => expect(calls("sync_remove_link")[0]?.args).toEqual({ folderReference: "a" }));
    expect(analytics.map((entry) => entry.properties.action)).toEqual(["pause", "remove"]);
  });

  it("dismissing errors of a mirrored folder clears them on the owning link", async () => {
    state.mirroredFolderOwners = { m: "a" };
    state.mirroredFolderReferences = ["m"];
    bridge.handle("sync_get_activity", () => [
      { id: 1, kind: "error", folderReference: "m", fileName: "cat.png", detail: "HTTP 404", creationReference: "c1", at: Date.now() / 1000 - 10 },
      { id: 2, kind: "downloaded", folderReference: "a", fileName: "dog.png", at: 1 },
    ]);
    await renderPane();
    fireEvent.click(await screen.findByRole("button", { name: "1 didn't sync" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Couldn't sync cat.png")).toBeTruthy();
    expect(within(dialog).getByText(/This creation is no longer in Tessaran, so sync stopped trying\. · just now/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(calls("sync_clear_activity_errors")[0]?.args).toEqual({ folderReference: "a" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    // A later error arriving live shows again.
    act(() => bridge.deliver(SYNC_ACTIVITY, { id: 3, kind: "error", folderReference: "a", fileName: "x", detail: "I/O error: full", at: 5 }));
    expect(await screen.findByRole("button", { name: "1 didn't sync" })).toBeTruthy();
  });

  it("a custom folder limit of 1,5 is 1.5 GB and deletes only once confirmed", async () => {
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Settings for Folder a" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.change(within(dialog).getByRole("combobox", { name: "Folder size limit" }), { target: { value: "custom" } });
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Folder size limit custom value" }), { target: { value: "1,5" } });
    expect(within(dialog).getByRole("alert").textContent).toContain("A 1.5 GB limit deletes about 500 MB of the oldest files here. They stay in Tessaran.");
    const done = within(dialog).getByRole("button", { name: "Done" }) as HTMLButtonElement;
    expect(done.disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Delete on Done" }));
    fireEvent.click(done);
    await waitFor(() => expect(calls("sync_set_link_max_bytes")[0]?.args).toEqual({ folderReference: "a", maxBytes: 1.5e9 }));
    expect(calls("sync_set_link_filters")).toHaveLength(0);
  });

  it("offers the project's review statuses and tags and saves the chosen ones", async () => {
    bridge.handle("sync_list_project_tags", () => ({
      statuses: [{ id: 11, name: "Approved", normalizedName: "approved", color: "#0a0", isDefault: true }],
      tags: [{ id: 21, name: "Hero", normalizedName: "hero", color: "", isDefault: false }, { id: 22, name: "B-roll", normalizedName: "b-roll", color: "", isDefault: false }],
      canAssign: true,
      canCreate: false,
      canManageVocabulary: false,
    }));
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Settings for Folder a" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(await within(dialog).findByRole("checkbox", { name: "Approved" }));
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "B-roll" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(calls("sync_set_link_filters")).toHaveLength(1));
    expect(calls("sync_list_project_tags")[0]?.args).toEqual({ projectReference: "p1" });
    expect(calls("sync_set_link_filters")[0]?.args).toMatchObject({
      folderReference: "a",
      filters: { statusIds: [11], restrictStatuses: true, tagIds: [22], restrictTags: true },
    });
  });

  it("adds three folders; one that exists locally goes to the prompt with its count", async () => {
    bridge.handle("sync_add_link", (args) => {
      const { folderReference, allowExisting } = args as { folderReference: string; allowExisting?: boolean };
      if (folderReference === "f3" && !allowExisting) throw "sync-error:destination-not-empty:7";
      return link(folderReference);
    });
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(await within(dialog).findByRole("button", { name: "Show folders of Project one" }));
    expect((await within(dialog).findByRole("checkbox", { name: /Linked/ }) as HTMLInputElement).disabled).toBe(true);
    for (const name of ["One", "Two", "Three"]) fireEvent.click(within(dialog).getByRole("checkbox", { name }));
    await waitFor(() => expect(within(dialog).getByText("/home/ana/Tessaran")).toBeTruthy());
    await waitFor(() => expect(within(dialog).getByText("About 5 GB")).toBeTruthy());
    expect(calls("sync_estimate_selection").at(-1)?.args).toEqual({ recursiveReferences: [], flatReferences: ["f1", "f2", "f3"] });
    fireEvent.click(within(dialog).getByRole("button", { name: "Sync" }));
    await waitFor(() => expect(within(dialog).getByText("Three (7 items)")).toBeTruthy());
    expect(document.querySelector('[data-link="f1"]')).toBeTruthy();
    expect(document.querySelector('[data-link="f2"]')).toBeTruthy();
    expect(document.querySelector('[data-link="f3"]')).toBeNull();
    expect(analytics.at(-1)).toEqual({ event: "desktop_sync_action", properties: { action: "add", outcome: "partial", link_count: 2 } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Sync into existing folders" }));
    await waitFor(() => expect(document.querySelector('[data-link="f3"]')).toBeTruthy());
    expect(calls("sync_add_link").at(-1)?.args).toMatchObject({ folderReference: "f3", folderName: "Three", projectReference: "p1", localParentPath: "/home/ana/Tessaran", recursive: false, allowExisting: true });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["request failed: tls error: SSL certificate problem: unable to get local issuer certificate", /certificate could not be verified/],
    ["request failed: connect error: could not connect within 5 s", /seems to be offline/],
    ["API error (502): Bad Gateway", /did not answer as expected/],
  ])("a failed project list (%s) says what failed and loads again on retry", async (error, reason) => {
    let failing = true;
    bridge.handle("sync_list_remote_projects", () => {
      if (failing) throw error;
      return { data: [{ id: "p1", name: "Project one" }] };
    });
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    const dialog = screen.getByRole("dialog");
    const alert = await within(dialog).findByRole("alert");
    expect(alert.textContent).toMatch(/^Could not load your projects\. /);
    expect(alert.textContent).toMatch(reason);
    failing = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    expect(await within(dialog).findByRole("button", { name: "Show folders of Project one" })).toBeTruthy();
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(calls("sync_list_remote_projects")).toHaveLength(2);
  });

  it.each([
    ["This folder is syncing right now. Try moving it again once it is up to date.", "This folder is syncing right now. Try moving it again once it is up to date."],
    ['"/home/ana/New" already has files in it. Choose a different folder.', '"/home/ana/New" already has files in it. Choose a different folder.'],
    ["sync-error:folder-name-not-allowed", "This folder's name can't be used on this computer."],
    ["sync-error:some-later-code", "Could not move this folder."],
    ["", "Could not move this folder."],
  ])("a refused move (%j) shows %j", async (refusal, shown) => {
    bridge.handle("sync_pick_local_folder", () => "/home/ana/New");
    bridge.handle("sync_move_link", () => {
      throw refusal;
    });
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Settings for Folder a" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: /^Move/ }));
    expect(await within(dialog).findByText(shown)).toBeTruthy();
  });

  it("a refused add of one folder shows the command's own text", async () => {
    const refusal = '"/home/ana/Tessaran/One" could not be created: Permission denied. Choose another folder.';
    bridge.handle("sync_add_link", () => {
      throw refusal;
    });
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(await within(dialog).findByRole("button", { name: "Show folders of Project one" }));
    fireEvent.click(await within(dialog).findByRole("checkbox", { name: "One" }));
    await waitFor(() => expect(within(dialog).getByText("/home/ana/Tessaran")).toBeTruthy());
    fireEvent.click(within(dialog).getByRole("button", { name: "Sync" }));
    expect(await within(dialog).findByText(refusal)).toBeTruthy();
  });

  it("opens a folder of the tree to pick a folder inside it", async () => {
    bridge.handle("sync_list_remote_folders", (args) => {
      const { projectReference } = args as { projectReference: string };
      if (projectReference === "p1") return { data: [{ uuid: "f1", name: "One" }] };
      if (projectReference === "f1") return { data: [{ uuid: "f11", name: "Inner" }, { uuid: "f1", name: "One" }] };
      return { data: [] };
    });
    await renderPane();
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(await within(dialog).findByRole("button", { name: "Show folders of Project one" }));
    fireEvent.click(await within(dialog).findByRole("button", { name: "Show folders of One" }));
    fireEvent.click(await within(dialog).findByRole("checkbox", { name: "Inner" }));
    // A folder listed inside itself is not shown again.
    expect(within(dialog).getAllByRole("checkbox", { name: "One" })).toHaveLength(1);
    await waitFor(() => expect(calls("sync_estimate_selection").at(-1)?.args).toEqual({ recursiveReferences: [], flatReferences: ["f11"] }));
    expect(calls("sync_list_remote_folders").map((call) => call.args)).toEqual([{ projectReference: "p1" }, { projectReference: "f1" }]);
  });

  it("opens the add-folder flow on a preselected folder", async () => {
    bridge.handle("sync_take_pending_add_folder", () => ({ folderReference: "p1", folderName: "Project one", projectReference: "p1", projectName: "Project one" }));
    await renderPane();
    const dialog = await screen.findByRole("dialog", { name: "Add a folder to sync" });
    await waitFor(() => expect(calls("sync_estimate_selection")[0]?.args).toEqual({ recursiveReferences: ["p1"], flatReferences: [] }));
    expect(within(dialog).getByRole("checkbox", { name: "Project one" })).toBeTruthy();
  });
});

describe("sync in Preferences", () => {
  async function renderPreferences(search: string) {
    window.history.replaceState(null, "", `/${search}`);
    const onReady = vi.fn();
    render(
      <I18nextProvider i18n={await i18n()}>
        <PreferencesView onReady={onReady} />
      </I18nextProvider>,
    );
    await waitFor(() => expect(onReady).toHaveBeenCalled());
  }

  it("the Sync view opens on the pane; turning the flag off falls back to General", async () => {
    await renderPreferences("?view=sync");
    await waitFor(() => expect(document.querySelector("[data-sync-pane]")).toBeTruthy());
    expect(screen.getByRole("tab", { name: "Sync" }).getAttribute("aria-selected")).toBe("true");
    act(() => bridge.deliver(SYNC_STATE_CHANGED, { ...state, flagEnabled: false }));
    await waitFor(() => expect(screen.queryByRole("tab", { name: "Sync" })).toBeNull());
    expect(document.querySelector<HTMLElement>("[data-pane]")!.dataset.pane).toBe("general");
  });
});
