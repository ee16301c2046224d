// The pages' crash-report client: each redacted event becomes a Sentry envelope POSTed
// to the crash DSN's envelope endpoint, the same project the native client reports to.
// Sending never throws and never reports its own failures (that would loop).

import { APP_VERSION } from "./analytics";
import { DISTRIBUTION, ENVIRONMENT, RELEASE, type CrashEvent, type CrashSink } from "./crash";
import { redactRequestUrl } from "./redact";

const CLIENT = `tessaran-desktop-shell/${APP_VERSION}`;
// Browsers refuse keep-alive bodies above 64 KiB.
const KEEPALIVE_LIMIT = 60_000;
const DEFAULT_RETRY_AFTER_SECS = 60;

export interface Dsn {
  text: string;
  publicKey: string;
  envelopeUrl: string;
}

// https://<public key>@<host>[:port][/path]/<project>
export function parseDsn(text: string): Dsn | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const segments = url.pathname.split("/").filter(Boolean);
  const project = segments.pop();
  if ((url.protocol !== "https:" && url.protocol !== "http:") || !url.username || !project || !/^\d+$/.test(project)) {
    return null;
  }
  const prefix = segments.length > 0 ? `/${segments.join("/")}` : "";
  const query = new URLSearchParams({ sentry_key: url.username, sentry_version: "7", sentry_client: CLIENT });
  return { text, publicKey: url.username, envelopeUrl: `${url.protocol}//${url.host}${prefix}/api/${project}/envelope/?${query}` };
}

export interface StackFrame {
  function?: string;
  filename?: string;
  lineno?: number;
  colno?: number;
  in_app: boolean;
}

// Frames of a Chromium ("at f (url:1:2)") or WebKit ("f@url:1:2") stack, oldest first as
// the service expects.
export function parseStack(stack: string): StackFrame[] {
  const frames: StackFrame[] = [];
  for (const line of stack.split("\n")) {
    const chromium = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?\s*$/.exec(line);
    const webkit = chromium ? null : /^\s*(.*?)@(.+?):(\d+):(\d+)\s*$/.exec(line);
    const match = chromium ?? webkit;
    if (!match) continue;
    frames.push({
      function: match[1] || undefined,
      filename: match[2],
      lineno: Number(match[3]),
      colno: Number(match[4]),
      in_app: true,
    });
  }
  return frames.reverse();
}

function hexId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export interface EventEnvironment {
  pageUrl: string;
  userAgent: string;
  now: Date;
  eventId: string;
}

// The event as the service reads it. No user and no IP: only what the page redacted.
export function sentryEvent(event: CrashEvent, env: EventEnvironment): Record<string, unknown> {
  const frames = event.stack ? parseStack(event.stack) : [];
  const body: Record<string, unknown> = {
    event_id: env.eventId,
    timestamp: env.now.getTime() / 1000,
    platform: "javascript",
    level: event.level,
    release: RELEASE,
    dist: DISTRIBUTION,
    environment: ENVIRONMENT,
    tags: event.tags,
    fingerprint: event.fingerprint,
    contexts: event.contexts,
    breadcrumbs: { values: event.breadcrumbs },
    request: { url: redactRequestUrl(env.pageUrl), headers: { "User-Agent": env.userAgent } },
    sdk: { name: "tessaran.desktop.shell", version: APP_VERSION },
  };
  if (event.errorType !== undefined || frames.length > 0) {
    body.exception = {
      values: [
        {
          type: event.errorType ?? "Error",
          value: event.message,
          ...(frames.length > 0 ? { stacktrace: { frames } } : {}),
        },
      ],
    };
  } else {
    body.message = { formatted: event.message };
  }
  return body;
}

export function envelope(dsn: Dsn, event: Record<string, unknown>, sentAt: Date): string {
  const payload = JSON.stringify(event);
  const header = { event_id: event.event_id, sent_at: sentAt.toISOString(), dsn: dsn.text };
  const item = { type: "event", length: new TextEncoder().encode(payload).length };
  return `${JSON.stringify(header)}\n${JSON.stringify(item)}\n${payload}\n`;
}

// Seconds to hold back error events, from the service's rate-limit answer.
export function retryAfterSecs(headers: Headers): number {
  const limits = headers.get("x-sentry-rate-limits");
  if (limits) {
    let longest = 0;
    for (const group of limits.split(",")) {
      const [seconds, categories = ""] = group.trim().split(":");
      const applies = categories === "" || categories.split(";").some((category) => category === "error" || category === "default");
      if (applies) longest = Math.max(longest, Number(seconds) || 0);
    }
    return longest;
  }
  const retryAfter = Number(headers.get("retry-after"));
  return Number.isFinite(retryAfter) && retryAfter > 0 ? retryAfter : DEFAULT_RETRY_AFTER_SECS;
}

export interface EnvelopeSinkOptions {
  dsn: string;
  fetch?: typeof fetch;
  now?: () => Date;
  pageUrl?: () => string;
  userAgent?: () => string;
}

// Nothing (no reports) when the build carries no valid DSN.
export function createEnvelopeSink(options: EnvelopeSinkOptions): CrashSink | null {
  const dsn = parseDsn(options.dsn);
  if (!dsn) return null;
  const send = options.fetch ?? ((input, init) => fetch(input, init));
  const now = options.now ?? (() => new Date());
  const pageUrl = options.pageUrl ?? (() => window.location.href);
  const userAgent = options.userAgent ?? (() => navigator.userAgent);
  let heldUntil = 0;

  return {
    send(event) {
      const at = now();
      if (at.getTime() < heldUntil) return;
      const body = envelope(dsn, sentryEvent(event, { pageUrl: pageUrl(), userAgent: userAgent(), now: at, eventId: hexId() }), at);
      let request: Promise<Response>;
      try {
        request = send(dsn.envelopeUrl, {
          method: "POST",
          // A simple request: no preflight, as the service expects from pages.
          headers: { "Content-Type": "text/plain;charset=UTF-8" },
          body,
          credentials: "omit",
          referrerPolicy: "origin",
          keepalive: body.length <= KEEPALIVE_LIMIT,
        });
      } catch {
        return;
      }
      request
        .then((response) => {
          if (response.status === 429 || response.headers.has("x-sentry-rate-limits")) {
            const seconds = retryAfterSecs(response.headers);
            if (seconds > 0) heldUntil = now().getTime() + seconds * 1000;
          }
        })
        .catch(() => undefined);
    },
  };
}
