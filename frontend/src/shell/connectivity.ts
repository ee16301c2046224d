// The connectivity monitor: a suspected loss of network is verified with HEAD probes
// before the offline screen covers the tabs.

import type { Clock } from "./health";

export type Connectivity = "online" | "checking" | "offline";

export const PROBE_TIMEOUT_MS = 5_000;
export const SLOW_VERIFY_MS = 10_000;
export const CONFIRM_DELAY_MS = 3_000;
export const OFFLINE_RETRY_MS = 5_000;
export const OFFLINE_RETRY_MAX_MS = 30_000;

// The product's favicon and the update manifest, each a HEAD request without CORS and
// without cache: either answering within the probe limit counts as online.
export async function probeOnline(urls: readonly string[], fetcher: typeof fetch = fetch, timeoutMs: number = PROBE_TIMEOUT_MS): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const one = (url: string) =>
    fetcher(url, { method: "HEAD", mode: "no-cors", cache: "no-store", signal: controller.signal }).then(
      () => true,
      () => Promise.reject(new Error(url)),
    );
  try {
    return await Promise.any(urls.filter((url) => url !== "").map(one));
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
}

export interface ConnectivityHost {
  clock: Clock;
  // Resolves true when any probe target answered within the timeout.
  probe(): Promise<boolean>;
  navigatorOnline(): boolean;
  publish(state: Connectivity, recoveries: number): void;
  log(line: string): void;
  report(message: string): void;
}

export class ConnectivityMonitor {
  private state: Connectivity = "online";
  private failures = 0;
  private recoveries = 0;
  private verifying = false;
  private timer: number | undefined;
  private retryDelay = OFFLINE_RETRY_MS;
  private reported = false;

  constructor(private readonly host: ConnectivityHost) {}

  current(): Connectivity {
    return this.state;
  }

  // The browser's offline event or "suspect" from the native side.
  suspect(): void {
    if (this.verifying || this.timer !== undefined) return;
    void this.verify();
  }

  // "online" from the native side: retry at once.
  nativeOnline(): void {
    this.clearTimer();
    if (this.state === "online") return;
    void this.verify();
  }

  private clearTimer(): void {
    if (this.timer !== undefined) this.host.clock.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private set(state: Connectivity): void {
    if (state === this.state) return;
    if (state === "online" && this.state !== "online") this.recoveries += 1;
    this.state = state;
    this.host.publish(state, this.recoveries);
  }

  private async verify(): Promise<void> {
    if (this.verifying) return;
    this.verifying = true;
    if (this.state === "offline") this.set("checking");
    const started = this.host.clock.now();
    const online = await this.host.probe().catch(() => false);
    this.verifying = false;
    const slow = this.host.clock.now() - started >= SLOW_VERIFY_MS;
    if (online && !slow) {
      this.failures = 0;
      this.retryDelay = OFFLINE_RETRY_MS;
      this.set("online");
      return;
    }
    this.failures += 1;
    if (this.failures >= 3) {
      if (!this.reported) {
        this.reported = true;
        this.host.report(`connectivity confirmed offline after ${this.failures} failed probes (navigatorOnline=${this.host.navigatorOnline()})`);
      }
      this.set("offline");
      const delay = this.retryDelay;
      this.retryDelay = Math.min(this.retryDelay * 2, OFFLINE_RETRY_MAX_MS);
      this.timer = this.host.clock.setTimeout(() => {
        this.timer = undefined;
        void this.verify();
      }, delay);
      return;
    }
    this.timer = this.host.clock.setTimeout(() => {
      this.timer = undefined;
      void this.verify();
    }, CONFIRM_DELAY_MS);
  }
}
