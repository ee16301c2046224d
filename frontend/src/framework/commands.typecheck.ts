// Compiled by the type check only (never run): the command map rejects what the native
// table would answer "not found" or fail to decode. Each line below must stay an error;
// an expectation that stops failing fails the type check itself.
import { invoke } from "./transport";

export function misspellings(): Array<Promise<unknown>> {
  return [
    // @ts-expect-error a command the native table does not have
    invoke("sync_get_stat"),
    // @ts-expect-error a misspelt argument name
    invoke("sync_get_activity", { limt: 5 }),
    // @ts-expect-error an argument of the wrong kind
    invoke("sync_get_activity", { limit: "5" }),
    // @ts-expect-error a required argument left out
    invoke("log_shell_debug"),
    // @ts-expect-error an argument for a command that takes none
    invoke("sync_get_state", { folderReference: "f" }),
    // Optional arguments may be left out or null.
    invoke("reload_tab_webview", { label: "tab-1", fromOrigin: null }),
    invoke("sync_clear_activity_errors"),
  ];
}

// An answer has its command's type: reading it as something else fails.
export async function answers(): Promise<unknown[]> {
  const picked = await invoke("sync_pick_local_folder");
  const size = await invoke("sync_local_folder_size", { folderReference: "f" });
  const state = await invoke("sync_get_state");
  const projects = await invoke("sync_list_remote_projects");
  return [
    // @ts-expect-error a cancelled pick answers null
    picked.length,
    // @ts-expect-error the size is a number of bytes
    size.bytes.toUpperCase(),
    // @ts-expect-error a field the state does not have
    state.folders,
    // @ts-expect-error the product's listings are read only once checked
    projects.length,
    size.bytes + size.fileCount,
  ];
}
