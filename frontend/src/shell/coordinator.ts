// The webview coordinator: one entry per label with its lifecycle, the state last asked
// for and a queue of operations. Late operations of an older generation stop between
// steps, so a quick switch never leaves a stale tab showing.

export type Lifecycle = "hidden" | "parked" | "concealing" | "presenting" | "visible" | "failed" | "unknown";

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
  devicePixelRatio: number;
}

export interface Desired {
  visible: boolean;
  focus: boolean;
  bounds: Bounds;
  // Concealed webviews that must keep loading are parked, not hidden.
  park: boolean;
}

export interface WebviewOps {
  show(label: string): Promise<void>;
  hide(label: string): Promise<void>;
  focus(label: string): Promise<void>;
  setBounds(label: string, bounds: Bounds): Promise<void>;
  report(operation: string, error: unknown, context: Record<string, unknown>): void;
}

interface Entry {
  lifecycle: Lifecycle;
  bounds: Bounds | null;
  focused: boolean;
  desired: Desired | null;
  generation: number;
  queue: Promise<void>;
  invalidated: boolean;
}

const sameBounds = (a: Bounds | null, b: Bounds | null) =>
  a !== null && b !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.devicePixelRatio === b.devicePixelRatio;

const sameDesired = (a: Desired | null, b: Desired) =>
  a !== null && a.visible === b.visible && a.focus === b.focus && a.park === b.park && sameBounds(a.bounds, b.bounds);

export class WebviewCoordinator {
  private entries = new Map<string, Entry>();
  private shownListeners = new Set<(label: string) => void>();

  constructor(private readonly ops: WebviewOps) {}

  // Told after each webview the coordinator shows: a later shown webview may lie above
  // one that must stay on top.
  onShown(listener: (label: string) => void): () => void {
    this.shownListeners.add(listener);
    return () => this.shownListeners.delete(listener);
  }

  private async show(label: string): Promise<void> {
    await this.ops.show(label);
    for (const listener of [...this.shownListeners]) listener(label);
  }

  register(label: string, lifecycle: Lifecycle = "hidden"): void {
    this.entries.set(label, { lifecycle, bounds: null, focused: false, desired: null, generation: 0, queue: Promise.resolve(), invalidated: false });
  }

  forget(label: string): void {
    const entry = this.entries.get(label);
    if (entry) entry.generation += 1;
    this.entries.delete(label);
  }

  has(label: string): boolean {
    return this.entries.has(label);
  }

  lifecycle(label: string): Lifecycle | undefined {
    return this.entries.get(label)?.lifecycle;
  }

  labels(): string[] {
    return [...this.entries.keys()];
  }

  // Visibility must be re-applied even when unchanged (after the window came back).
  invalidateAll(): void {
    for (const entry of this.entries.values()) entry.invalidated = true;
  }

  request(label: string, desired: Desired, force = false): Promise<void> {
    const entry = this.entries.get(label);
    if (!entry) return Promise.resolve();
    if (!force && entry.lifecycle !== "failed" && !entry.invalidated && sameDesired(entry.desired, desired)) return entry.queue;
    entry.invalidated = false;
    entry.desired = desired;
    entry.generation += 1;
    const generation = entry.generation;
    const current = () => this.entries.get(label) === entry && entry.generation === generation;
    const operation = desired.visible ? "present" : "conceal";
    entry.queue = entry.queue.then(async () => {
      if (!current()) return;
      try {
        if (!desired.visible) {
          const previous = entry.lifecycle;
          entry.lifecycle = "concealing";
          if (desired.park) {
            // Parked: off-screen but shown, so that the page keeps loading.
            await this.ops.setBounds(label, desired.bounds);
            entry.bounds = desired.bounds;
            if (!current()) return;
            if (previous !== "parked" && previous !== "visible") await this.show(label);
          } else {
            if (previous !== "hidden") await this.ops.hide(label);
            if (!current()) return;
            if (!sameBounds(entry.bounds, desired.bounds)) {
              await this.ops.setBounds(label, desired.bounds);
              entry.bounds = desired.bounds;
            }
          }
          entry.focused = false;
          entry.lifecycle = desired.park ? "parked" : "hidden";
          return;
        }
        const previous = entry.lifecycle;
        entry.lifecycle = "presenting";
        if (force || previous === "hidden" || previous === "parked" || !sameBounds(entry.bounds, desired.bounds)) {
          await this.ops.setBounds(label, desired.bounds);
          entry.bounds = desired.bounds;
        }
        if (!current()) return;
        if (previous !== "visible" || force) await this.show(label);
        if (!current()) return;
        if (desired.focus && (!entry.focused || force)) {
          await this.ops.focus(label);
          entry.focused = true;
        }
        if (!desired.focus) entry.focused = false;
        entry.lifecycle = "visible";
      } catch (error) {
        // The webview was released (closed) while the step ran: nothing left to place.
        if (this.entries.get(label) !== entry) return;
        const lifecycle = entry.lifecycle;
        entry.lifecycle = "failed";
        this.ops.report("webview.reconcile", error, { lifecycle, operation, reason: error instanceof Error ? error.message : String(error) });
      }
    });
    return entry.queue;
  }
}

export const TOP_BAR_HEIGHT = 52;

export interface WindowMetrics {
  innerWidth: number;
  innerHeight: number;
  devicePixelRatio: number;
  // The shell draws its own frame on Windows and Linux.
  ownFrame: boolean;
}

export const PARKED_X = 100_000;

// The content area under the top bar; null when the window has no room at all.
export function contentBounds(metrics: WindowMetrics, parked = false): Bounds | null {
  const border = metrics.ownFrame ? 6 : 0;
  if (metrics.innerWidth <= 2 * border || metrics.innerHeight <= TOP_BAR_HEIGHT + border) return null;
  return {
    x: parked ? PARKED_X : border,
    y: TOP_BAR_HEIGHT,
    width: Math.max(metrics.innerWidth - 2 * border, 320),
    height: Math.max(metrics.innerHeight - TOP_BAR_HEIGHT - border, 240),
    devicePixelRatio: metrics.devicePixelRatio,
  };
}
