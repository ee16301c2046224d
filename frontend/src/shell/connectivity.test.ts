import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectivityMonitor, probeOnline } from "./connectivity";

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

function monitor(answers: boolean[]) {
  const states: string[] = [];
  const host = {
    clock: { now: () => Date.now(), setTimeout: (cb: () => void, ms: number) => setTimeout(cb, ms) as unknown as number, clearTimeout: (id: number) => clearTimeout(id) },
    probe: vi.fn(async () => answers.shift() ?? false),
    navigatorOnline: () => false,
    publish: (state: string, recoveries: number) => states.push(`${state}/${recoveries}`),
    log: vi.fn(),
    report: vi.fn(),
  };
  return { host, states, monitor: new ConnectivityMonitor(host) };
}

describe("connectivity", () => {
  it("confirms offline on the third failure, backs off and recovers", async () => {
    const { host, states, monitor: m } = monitor([false, false, false, false, true]);
    m.suspect();
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual([]);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(states).toEqual(["offline/0"]);
    expect(host.report).toHaveBeenCalledWith("connectivity confirmed offline after 3 failed probes (navigatorOnline=false)");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(states).toEqual(["offline/0", "checking/0", "offline/0"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(states.at(-1)).toBe("online/1");
    expect(host.probe).toHaveBeenCalledTimes(5);
  });

  it("a passing probe keeps the tabs uncovered", async () => {
    const { states, monitor: m } = monitor([true]);
    m.suspect();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(states).toEqual([]);
    expect(m.current()).toBe("online");
  });
});

describe("the online probe", () => {
  const FAVICON = "https://www.tessaran.test/favicon.ico";
  const MANIFEST = "https://cdn.tessaran.test/ait/tessaran-desktop/latest.json";
  // Each URL answers, fails at once, or never answers (until aborted).
  type Answer = "answers" | "fails" | "silent";
  function fetcher(answers: Record<string, Answer>) {
    const asked: Array<[string, RequestInit | undefined]> = [];
    const fn = vi.fn((input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      asked.push([url, init]);
      if (answers[url] === "answers") return Promise.resolve(new Response(null));
      if (answers[url] === "fails") return Promise.reject(new TypeError("Load failed"));
      return new Promise<Response>((_, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    });
    return { fn: fn as unknown as typeof fetch, asked };
  }
  it.each<[Answer, Answer, boolean]>([
    ["answers", "fails", true],
    ["fails", "answers", true],
    ["silent", "answers", true],
    ["fails", "fails", false],
    ["silent", "fails", false],
  ])("favicon %s, manifest %s: online %s", async (favicon, manifest, online) => {
    const { fn, asked } = fetcher({ [FAVICON]: favicon, [MANIFEST]: manifest });
    const result = probeOnline([FAVICON, MANIFEST], fn);
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(result).resolves.toBe(online);
    expect(asked.map(([url, init]) => [url, init?.method, init?.mode, init?.cache])).toEqual([
      [FAVICON, "HEAD", "no-cors", "no-store"],
      [MANIFEST, "HEAD", "no-cors", "no-store"],
    ]);
  });
});
