import { describe, expect, it } from "vitest";
import { UNREADABLE_STATE, type SyncLink, type SyncState } from "./syncModel";
import { paneReducer, type PaneData } from "./usePaneData";

const link = (folderReference: string, patch: Partial<SyncLink> = {}): SyncLink => ({
  folderReference,
  folderName: folderReference,
  projectReference: "P",
  projectName: "Project",
  localPath: `/home/u/Tessaran/${folderReference}`,
  ...patch,
});
const state = (links: SyncLink[], owners: Record<string, string> = {}): SyncState => ({
  flagEnabled: true,
  uploadsEnabled: false,
  links,
  mirroredFolderReferences: Object.keys(owners),
  mirroredFolderOwners: owners,
});
const empty: PaneData = { state: null, loadFailed: false, errors: [], sizes: {}, paused: {}, removed: new Set() };

describe("the Sync pane's data", () => {
  it("a push ends the choices shown ahead of it and keeps the rows whose data did not change", () => {
    const a = link("A");
    let data = paneReducer(empty, { kind: "loaded", state: state([a, link("B")]) });
    data = paneReducer(data, { kind: "pause-chosen", folderReference: "A", paused: true });
    data = paneReducer(data, { kind: "remove-chosen", folderReference: "B" });
    data = paneReducer(data, { kind: "pushed", state: state([link("A"), link("B", { pending: 2 })]) });
    expect(data.paused).toEqual({});
    expect(data.removed.size).toBe(0);
    expect(data.state!.links[0]).toBe(a);
    expect(data.state!.links[1]!.pending).toBe(2);
  });

  it("a first read that answers after a push, or fails, does not replace the pushed state", () => {
    const pushed = paneReducer(empty, { kind: "pushed", state: state([link("A")]) });
    expect(paneReducer(pushed, { kind: "loaded", state: state([]) }).state).toBe(pushed.state);
    const failed = paneReducer(pushed, { kind: "loaded", state: null });
    expect(failed.loadFailed).toBe(true);
    expect(failed.state).toBe(pushed.state);
    expect(paneReducer(empty, { kind: "loaded", state: null }).state).toBe(UNREADABLE_STATE);
  });

  it("dismissing a link's errors also clears those of the folders it mirrors; a cleared file goes alone", () => {
    const activity = [
      { id: "1", kind: "error", folderReference: "A", fileName: "a.png", detail: "HTTP 404", at: 1 },
      { id: "2", kind: "error", folderReference: "A-sub", fileName: "b.png", detail: "HTTP 404", at: 1 },
      { id: "3", kind: "error", folderReference: "C", fileName: "c.png", detail: "HTTP 404", at: 1 },
      { id: "4", kind: "error", folderReference: "C", fileName: "d.png", detail: "HTTP 404", at: 1 },
    ];
    let data = paneReducer(empty, { kind: "loaded", state: state([link("A"), link("C")], { "A-sub": "A" }) });
    data = paneReducer(data, { kind: "activity", payload: activity });
    expect(data.errors.map((entry) => entry.id).sort()).toEqual(["1", "2", "3", "4"]);
    data = paneReducer(data, { kind: "errors-dismissed", owner: "A" });
    data = paneReducer(data, { kind: "errors-cleared", folderReference: "C", fileName: "c.png" });
    expect(data.errors.map((entry) => entry.id)).toEqual(["4"]);
  });
});
