// The Sync pane's data: the state as last pushed, the failed-file list, sizes on disk and
// the user's pause and remove choices shown at once until the next push. One reducer,
// since a push changes several of them together.

import { useReducer } from "react";
import { keepUnchanged, mergeErrors, owningLink, UNREADABLE_STATE, type ActivityError, type SyncLink, type SyncState } from "./syncModel";

export interface PaneData {
  state: SyncState | null;
  loadFailed: boolean;
  errors: ActivityError[];
  sizes: Record<string, number>;
  paused: Record<string, boolean>;
  removed: ReadonlySet<string>;
}

export type PaneChange =
  // The first read; null when it failed.
  | { kind: "loaded"; state: SyncState | null }
  | { kind: "pushed"; state: SyncState }
  | { kind: "activity"; payload: unknown }
  | { kind: "errors-cleared"; folderReference: string; fileName: string | null }
  | { kind: "errors-dismissed"; owner: string }
  | { kind: "measured"; folderReference: string; bytes: number }
  | { kind: "pause-chosen"; folderReference: string; paused: boolean }
  | { kind: "remove-chosen"; folderReference: string }
  | { kind: "added"; links: SyncLink[] };

export function paneReducer(data: PaneData, change: PaneChange): PaneData {
  switch (change.kind) {
    case "loaded":
      if (change.state) return { ...data, state: data.state ?? change.state };
      return { ...data, loadFailed: true, state: data.state ?? UNREADABLE_STATE };
    case "pushed": {
      const current = data.state;
      return {
        ...data,
        state: current ? { ...change.state, links: keepUnchanged(current.links, change.state.links) } : change.state,
        loadFailed: false,
        paused: Object.keys(data.paused).length === 0 ? data.paused : {},
        removed: data.removed.size === 0 ? data.removed : new Set(),
      };
    }
    case "activity":
      return { ...data, errors: mergeErrors(data.errors, change.payload) };
    case "errors-cleared":
      return {
        ...data,
        errors: data.errors.filter((entry) => entry.folderReference !== change.folderReference || (change.fileName !== null && entry.fileName !== change.fileName)),
      };
    case "errors-dismissed": {
      const owners = data.state?.mirroredFolderOwners;
      return { ...data, errors: data.errors.filter((entry) => owningLink(owners, entry.folderReference) !== change.owner) };
    }
    case "measured":
      return { ...data, sizes: { ...data.sizes, [change.folderReference]: change.bytes } };
    case "pause-chosen":
      return { ...data, paused: { ...data.paused, [change.folderReference]: change.paused } };
    case "remove-chosen":
      return { ...data, removed: new Set(data.removed).add(change.folderReference) };
    case "added": {
      const current = data.state;
      if (!current) return data;
      const fresh = change.links.filter((link) => !current.links.some((old) => old.folderReference === link.folderReference));
      return { ...data, state: { ...current, links: [...current.links, ...fresh] } };
    }
  }
}

export function usePaneData(runtime: boolean) {
  return useReducer(paneReducer, runtime, (inRuntime): PaneData => ({
    state: inRuntime ? null : UNREADABLE_STATE,
    loadFailed: false,
    errors: [],
    sizes: {},
    paused: {},
    removed: new Set(),
  }));
}
