import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PresentationTracker } from "./presentation";

beforeEach(() => vi.useFakeTimers({ now: 5_000 }));
afterEach(() => vi.useRealTimers());

function tracker(active = "home") {
  const host = {
    clock: { now: () => Date.now(), setTimeout: (cb: () => void, ms: number) => setTimeout(cb, ms) as unknown as number, clearTimeout: (id: number) => clearTimeout(id) },
    activeTabId: () => active,
    productReady: vi.fn(),
    retryNavigation: vi.fn(),
    log: vi.fn(),
    capture: vi.fn(),
  };
  return { host, presentation: new PresentationTracker(host) };
}

describe("presentation", () => {
  it("reveals a tab whose load finished without paint after 5 s", () => {
    const { host, presentation } = tracker();
    presentation.armLoadFallback("home");
    presentation.noteLoadStarted("home");
    presentation.noteLoadFinished("home", false);
    vi.advanceTimersByTime(4_999);
    expect(presentation.isLoaded("home")).toBe(false);
    vi.advanceTimersByTime(1);
    expect(presentation.isLoaded("home")).toBe(true);
    expect(host.productReady).toHaveBeenCalledWith("home");
  });

  it("offers Reload after 10 s of loader on the active tab, and a paint clears it", () => {
    const { host, presentation } = tracker();
    presentation.noteLoadStarted("home");
    vi.advanceTimersByTime(10_000);
    expect(presentation.snapshot().stuckTabId).toBe("home");
    expect(host.log).toHaveBeenCalledWith("load-stuck[home]: loader still visible after 10000ms");
    presentation.noteLoadFinished("home", true);
    expect(presentation.snapshot().stuckTabId).toBeNull();
  });

  it("keeps the title spinner 500 ms after a title, and only the fade when the title is older", () => {
    const { presentation } = tracker();
    presentation.noteLoadStarted("tab-1");
    presentation.noteTitleAnnounced("tab-1");
    vi.advanceTimersByTime(100);
    presentation.noteLoadFinished("tab-1", true);
    vi.advanceTimersByTime(300);
    expect(presentation.snapshot().fadingOut.has("tab-1")).toBe(true);
    expect(presentation.snapshot().titlePending.has("tab-1")).toBe(true);
    vi.advanceTimersByTime(100);
    expect(presentation.snapshot().titlePending.has("tab-1")).toBe(false);

    presentation.noteLoadStarted("tab-2");
    presentation.noteTitleAnnounced("tab-2");
    vi.advanceTimersByTime(2_000);
    presentation.noteLoadFinished("tab-2", true);
    vi.advanceTimersByTime(299);
    expect(presentation.snapshot().titlePending.has("tab-2")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(presentation.snapshot().titlePending.has("tab-2")).toBe(false);
    expect(presentation.snapshot().fadingOut.has("tab-2")).toBe(false);
  });

  it("a navigation that never starts is retried natively when asked", () => {
    const { host, presentation } = tracker();
    presentation.beginNavigationReveal("tab-1", true);
    vi.advanceTimersByTime(1_500);
    expect(host.retryNavigation).toHaveBeenCalledWith("tab-1");
    presentation.beginNavigationReveal("tab-2", true);
    presentation.noteLoadStarted("tab-2");
    vi.advanceTimersByTime(1_500);
    expect(host.retryNavigation).toHaveBeenCalledTimes(1);
  });
});
