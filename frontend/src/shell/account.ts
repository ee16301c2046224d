// The signed-in account as the top bar shows it: the user summary fetched once per
// signed-in phase, the avatar and credits the product's pages announce, and the analytics
// identity taken from the summary.

import { errorText, invoke } from "../framework/transport";
import type { Clock } from "./health";
import { isHttpUrl } from "./productUrl";
import { isObject } from "../services/isObject";

export interface AccountSummary {
  avatarDataUrl: string | null;
  creditsSpend: number | null;
  totalCredits: number | null;
  userId: string | null;
  // The top bar shows the account once the fetch settled (answer, error or timeout).
  settled: boolean;
}

export const USER_SUMMARY_LIMIT_MS = 4_000;
export const IDENTIFY_RETRY_MS = [2_000, 8_000, 30_000] as const;
export const EMPTY_ACCOUNT: AccountSummary = { avatarDataUrl: null, creditsSpend: null, totalCredits: null, userId: null, settled: false };

// The summary, the avatar and the credits come from the product: each field is checked.
export const credits = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.floor(value)) : null);
const dataUrl = (value: unknown): string | null => (typeof value === "string" && /^data:image\/[a-z+.-]+;base64,/i.test(value) ? value : null);
const identityOf = (summary: unknown): string | undefined => {
  if (!isObject(summary)) return undefined;
  const identity = [summary.posthogDistinctId, summary.userId].find((value) => typeof value === "string" && value.length > 0);
  return typeof identity === "string" ? identity : undefined;
};

export interface AccountHost {
  clock: Clock;
  log(line: string): void;
  report(operation: string, error: unknown): void;
  identify?: (distinctId: string) => void;
  // Right after a sign-in the home tab is on "/oauth-login" and there is no session yet.
  homeOnSignIn(): boolean;
  disposed(): boolean;
  // The summary changed: the view is built again.
  changed(): void;
  // The product answered with the account: the session is real.
  confirmed?(): void;
}

export class AccountTracker {
  private account: AccountSummary = EMPTY_ACCOUNT;
  // A summary waiting for the session: released once the home tab leaves "/oauth-login".
  private sessionWait: (() => void) | null = null;

  constructor(private readonly host: AccountHost) {}

  summary(): AccountSummary {
    return this.account;
  }

  // Once per signed-in phase, racing a 4 s limit. Right after a sign-in the home tab is on
  // "/oauth-login", whose answer sets the session cookies: until it has left that page
  // there is no session to summarise, so the fetch waits for it.
  async fetch(): Promise<void> {
    if (this.host.homeOnSignIn()) {
      await new Promise<void>((resolve) => {
        this.sessionWait = resolve;
      });
      if (this.host.disposed()) return;
    }
    let timer: number | undefined;
    const limit = new Promise<"timeout">((resolve) => {
      timer = this.host.clock.setTimeout(() => resolve("timeout"), USER_SUMMARY_LIMIT_MS);
    });
    try {
      const result = await Promise.race([invoke("fetch_tessaran_user_summary"), limit]);
      if (result === "timeout") this.host.report("session.user-summary", new Error("User summary fetch timed out"));
      else if (isObject(result)) {
        this.account = {
          avatarDataUrl: dataUrl(result.avatarDataUrl),
          creditsSpend: credits(result.creditsSpend),
          totalCredits: credits(result.totalCredits),
          userId: typeof result.userId === "string" ? result.userId : null,
          settled: true,
        };
        this.host.confirmed?.();
        const identity = identityOf(result);
        if (identity !== undefined) this.host.identify?.(identity);
        else this.retryIdentify(0);
      }
    } catch (error) {
      this.host.report("session.user-summary", error);
    } finally {
      if (timer !== undefined) this.host.clock.clearTimeout(timer);
      this.account = { ...this.account, settled: true };
      this.host.changed();
    }
  }

  // Called on every strip change and at the end: a waiting fetch goes on once the home tab
  // has left the sign-in page, or the strip ended.
  stripChanged(): void {
    if (this.sessionWait && !this.host.homeOnSignIn()) this.releaseWait();
  }

  releaseWait(): void {
    const release = this.sessionWait;
    this.sessionWait = null;
    release?.();
  }

  // No identity in the summary: ask again after 2, 8 and 30 s, then give up for the run.
  private retryIdentify(attempt: number): void {
    const delay = IDENTIFY_RETRY_MS[attempt];
    if (delay === undefined) {
      this.host.log("analytics: no identity in the user summary; identify abandoned");
      return;
    }
    this.host.clock.setTimeout(() => {
      invoke("fetch_tessaran_user_summary").then(
        (result) => {
          const identity = identityOf(result);
          if (identity !== undefined) this.host.identify?.(identity);
          else this.retryIdentify(attempt + 1);
        },
        () => this.retryIdentify(attempt + 1),
      );
    }, delay);
  }

  // A page announced the user's avatar URL (null: signed out).
  onAvatar(data: unknown): void {
    if (data === null) {
      this.account = { ...this.account, avatarDataUrl: null, creditsSpend: null, totalCredits: null };
      this.host.changed();
      return;
    }
    if (typeof data !== "string" || data.length > 2048 || !isHttpUrl(data)) return;
    invoke("fetch_tessaran_avatar", { avatarUrl: data })
      .then((value) => {
        const url = dataUrl(value);
        if (url === null) return;
        this.account = { ...this.account, avatarDataUrl: url };
        this.host.changed();
      })
      .catch((error: unknown) => this.host.log(`account: avatar fetch failed: ${errorText(error)}`));
  }

  // A page announced new credit figures; true when they were taken.
  onCredits(data: unknown): boolean {
    if (!isObject(data)) return false;
    const spend = credits(data.creditsSpend);
    const total = credits(data.totalCredits);
    if (spend === null || total === null) return false;
    this.account = { ...this.account, creditsSpend: spend, totalCredits: total };
    this.host.changed();
    return true;
  }
}
