// Page logging: one line to the console breadcrumb trail and to the shell log through
// `log_shell_debug`. Secondary windows prefix their lines with "<view>-window: ";
// Preferences may not write to the shell log, so its lines stay in the page.

import type { CommandName } from "../framework/commands.generated";
import { invoke, isRuntime, type InvokeArgs } from "../framework/transport";
import type { View } from "../views";
import { addBreadcrumb } from "./crash";

const SECONDARY_LINE_LIMIT = 512;

export function formatLogLine(view: View, line: string): string {
  if (view === "main") return line;
  return `${view}-window: ${line.slice(0, SECONDARY_LINE_LIMIT)}`;
}

export function createLogger(view: View) {
  const log = (line: string): void => {
    const message = formatLogLine(view, line);
    addBreadcrumb({ category: "shell.lifecycle", message, level: "info" });
    console.debug(message);
    if (!isRuntime() || view === "preferences") return;
    // Logging must never turn into an error of its own.
    invoke("log_shell_debug", { message }).catch(() => undefined);
  };

  // A command call with its start and outcome in the log (secondary windows).
  const loggedInvoke = async <C extends CommandName>(command: C, ...args: InvokeArgs<C>): Promise<unknown> => {
    log(`invoke ${command}: started`);
    try {
      const result = await invoke(command, ...args);
      log(`invoke ${command}: ok`);
      return result;
    } catch (error) {
      log(`invoke ${command}: failed: ${error instanceof Error ? error.message : String(error)}`);
      throw error;
    }
  };

  return { log, loggedInvoke };
}

export type Logger = ReturnType<typeof createLogger>;
