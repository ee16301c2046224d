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
