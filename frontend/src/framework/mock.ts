// A stand-in for the native bridge runtime, for tests and for the built pages served
// outside the program. It answers as the framework does: values as data, errors as
// strings, unknown commands with "Command {} not found".

import type { BridgeEvent, EventCallback, TessaranBridge } from "./transport";

export type MockHandler = (args: Record<string, unknown>) => unknown;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockBridge extends TessaranBridge {
  calls: MockCall[];
  emitted: BridgeEvent[];
  handle(cmd: string, handler: MockHandler): void;
  // Delivers an event as the native side would.
  deliver(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createMockBridge(handlers: Record<string, MockHandler> = {}): MockBridge {
  const table = new Map<string, MockHandler>(Object.entries(handlers));
  const listeners = new Map<string, Map<number, EventCallback>>();
  let nextId = 1;

  const dispatch = (message: BridgeEvent) => {
    for (const callback of [...(listeners.get(message.event)?.values() ?? [])]) callback(message);
  };

  const mock: MockBridge = {
    calls: [],
    emitted: [],
    handle(cmd, handler) {
      table.set(cmd, handler);
    },
    async invoke(cmd, args) {
      const record = (args ?? {}) as Record<string, unknown>;
      mock.calls.push({ cmd, args: record });
      const handler = table.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      try {
        return await handler(record);
      } catch (error) {
        throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      }
    },
    async listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, callback);
      return id;
    },
    async unlisten(event, eventId) {
      listeners.get(event)?.delete(eventId);
    },
    async emit(event, payload) {
      const message = { event, payload: payload ?? null };
      mock.emitted.push(message);
      dispatch(message);
    },
    async emitTo(_target, event, payload) {
      mock.emitted.push({ event, payload: payload ?? null });
    },
    receive(jsonText) {
      dispatch(JSON.parse(jsonText) as BridgeEvent);
    },
    deliver(event, payload) {
      mock.receive(JSON.stringify({ event, payload }));
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  return mock;
}

export function installMockBridge(bridge: MockBridge): () => void {
  window.__TESSARAN_BRIDGE__ = bridge;
  return () => {
    delete window.__TESSARAN_BRIDGE__;
  };
}
