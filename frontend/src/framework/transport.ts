// The one module that touches the native bridge object. Everything else in the front
// end goes through these functions, so aligning with the bridge runtime happens here.
//
// The runtime is injected by the shell at document start as `window.__TESSARAN_BRIDGE__`
// (see src/framework/README.md at the repository root). Answers and errors arrive as data:
// a resolved value, or a rejection carrying the error text.

import type { CommandAnswers } from "./commandAnswers";
import type { CommandArgs, CommandName } from "./commands.generated";

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventCallback<T = unknown> = (event: BridgeEvent<T>) => void;

export interface TessaranBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  // Resolves to a listener id for `unlisten`.
  listen(event: string, callback: EventCallback): Promise<number>;
  unlisten(event: string, eventId: number): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  receive(jsonText: string): void;
}

declare global {
  interface Window {
    __TESSARAN_BRIDGE__?: TessaranBridge;
  }
}

export function bridge(): TessaranBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TESSARAN_BRIDGE__;
}

// A page runs inside the desktop runtime when the bridge object exists.
export function isRuntime(): boolean {
  return bridge() !== undefined;
}

export class RuntimeUnavailableError extends Error {
  constructor(cmd: string) {
    super(`${cmd}: the desktop runtime is not available`);
    this.name = "RuntimeUnavailableError";
  }
}

// Rejections from the native side are plain strings; turn anything else into text too,
// so callers can always match on the message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// The payload of a command: its argument object, optional when every argument is.
export type InvokeArgs<C extends CommandName> = Record<string, never> extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]];

// An app command of the native table (commands.generated.ts): a misspelt name or argument
// fails the type check, and the answer has the command's type (commandAnswers.ts).
export function invoke<C extends CommandName>(cmd: C, ...args: InvokeArgs<C>): Promise<CommandAnswers[C]> {
  return call(cmd, args[0] ?? {}) as Promise<CommandAnswers[C]>;
}

// A framework plugin command, "plugin:<name>|<command>".
export type PluginCommand = `plugin:${string}|${string}`;

export function invokePlugin<T = unknown>(cmd: PluginCommand, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args) as Promise<T>;
}

async function call(cmd: string, args: object): Promise<unknown> {
  const b = bridge();
  if (!b) throw new RuntimeUnavailableError(cmd);
  try {
    return await b.invoke(cmd, args);
  } catch (error) {
    throw new Error(errorText(error), { cause: error });
  }
}

export type UnlistenFn = () => void;

export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw new RuntimeUnavailableError(`listen ${event}`);
  const id = await b.listen(event, callback as EventCallback);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    // The page may be going away; a failed unlisten changes nothing for it.
    b.unlisten(event, id).catch(() => undefined);
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) throw new RuntimeUnavailableError(`emit ${event}`);
  await b.emit(event, payload);
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) throw new RuntimeUnavailableError(`emit_to ${event}`);
  await b.emitTo(target, event, payload);
}
