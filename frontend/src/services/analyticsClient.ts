// The analytics service's client for the shell pages: events go in batches to the
// ingestion endpoint's "/batch/", feature flags come from "/decide/". Only explicit
// captures are sent: no autocapture, page views, page leaves, recordings, campaign
// parameters or referrer. The identity lives in the persistence entry
// "ph_<project key>_posthog", which the settings snapshot keeps.

import type { AnalyticsClient } from "./analytics";
import type { Properties } from "./audit";
import { readItem, writeItem } from "./storage";

const BATCH_SIZE = 20;
const FLUSH_DELAY_MS = 3_000;
// Events kept while the service cannot be reached; older ones are dropped first.
const QUEUE_LIMIT = 200;

export interface AnalyticsClientOptions {
  projectKey: string;
  host: string;
  fetch?: typeof fetch;
  now?: () => Date;
  newId?: () => string;
}

interface Persisted {
  distinct_id: string;
  $device_id: string;
  $enabled_feature_flags?: Record<string, boolean | string>;
}

interface QueuedEvent {
  event: string;
  properties: Properties;
  timestamp: string;
  uuid: string;
}

export function persistenceKey(projectKey: string): string {
  return `ph_${projectKey}_posthog`;
}

// Nothing without a project key or an https (or loopback http) endpoint.
export function createAnalyticsClient(options: AnalyticsClientOptions): (AnalyticsClient & { flush(final?: boolean): void }) | null {
  let endpoint: URL;
  try {
    endpoint = new URL(options.host);
  } catch {
    return null;
  }
  if (!options.projectKey || !(endpoint.protocol === "https:" || (endpoint.protocol === "http:" && endpoint.hostname === "127.0.0.1"))) {
    return null;
  }
  const base = endpoint.href.replace(/\/+$/, "");
  const send = options.fetch ?? ((input, init) => fetch(input, init));
  const now = options.now ?? (() => new Date());
  const newId = options.newId ?? (() => crypto.randomUUID());
  const key = persistenceKey(options.projectKey);

  const load = (): Persisted => {
    try {
      const stored = JSON.parse(readItem(key) ?? "null") as Partial<Persisted> | null;
      if (stored && typeof stored.distinct_id === "string" && typeof stored.$device_id === "string") return stored as Persisted;
    } catch {
      // unreadable: start a fresh identity
    }
    const id = newId();
    return { distinct_id: id, $device_id: id };
  };
  let state = load();
  const save = () => writeItem(key, JSON.stringify(state));
  save();

  let registered: Properties = {};
  let queue: QueuedEvent[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  let flags: Record<string, boolean | string> | undefined = state.$enabled_feature_flags;
  const flagListeners = new Set<() => void>();

  const post = (path: string, body: unknown, keepalive = false) =>
    send(`${base}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
      keepalive,
    });

  const flush = (final = false) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    while (queue.length > 0) {
      const batch = queue.splice(0, BATCH_SIZE);
      const requeue = () => {
        queue = [...batch, ...queue].slice(-QUEUE_LIMIT);
      };
      let request: Promise<Response>;
      try {
        request = post("/batch/", { api_key: options.projectKey, batch, sent_at: now().toISOString() }, final);
      } catch {
        requeue();
        return;
      }
      // A server or network failure keeps the events for the next flush; a refusal drops them.
      request.then((response) => response.status >= 500 && requeue()).catch(requeue);
    }
  };

  const schedule = () => {
    if (queue.length >= BATCH_SIZE) flush();
    else if (timer === undefined) timer = setTimeout(() => flush(), FLUSH_DELAY_MS);
  };

  const loadFlags = () => {
    let request: Promise<Response>;
    try {
      request = post("/decide/?v=3", { api_key: options.projectKey, distinct_id: state.distinct_id });
    } catch {
      return;
    }
    request
      .then((response) => (response.ok ? response.json() : null))
      .then((answer: { featureFlags?: unknown } | null) => {
        const received = answer?.featureFlags;
        if (!received || typeof received !== "object" || Array.isArray(received)) return;
        flags = Object.fromEntries(
          Object.entries(received).filter(([, value]) => typeof value === "boolean" || typeof value === "string"),
        ) as Record<string, boolean | string>;
        state = { ...state, $enabled_feature_flags: flags };
        save();
        for (const listener of flagListeners) listener();
      })
      .catch(() => undefined);
  };
  loadFlags();

  return {
    register(properties) {
      registered = { ...registered, ...properties };
    },
    capture(event, properties) {
      queue.push({
        event,
        properties: { ...registered, ...properties, distinct_id: state.distinct_id, $device_id: state.$device_id, $lib: "tessaran-desktop-shell" },
        timestamp: now().toISOString(),
        uuid: newId(),
      });
      if (queue.length > QUEUE_LIMIT) queue.splice(0, queue.length - QUEUE_LIMIT);
      schedule();
    },
    // Sign-out: a new anonymous identity on the same device, no registered properties.
    reset() {
      flush();
      registered = {};
      flags = undefined;
      state = { distinct_id: newId(), $device_id: state.$device_id };
      save();
      loadFlags();
    },
    // The signed-in identity: events from now on carry it, and the flags are read for it.
    identify(distinctId) {
      if (!distinctId || distinctId === state.distinct_id) return;
      const anonymous = state.distinct_id;
      state = { distinct_id: distinctId, $device_id: state.$device_id };
      save();
      this.capture("$identify", { $anon_distinct_id: anonymous });
      loadFlags();
    },
    isFeatureEnabled(flag) {
      if (!flags || !(flag in flags)) return undefined;
      return flags[flag] !== false;
    },
    onFeatureFlags(listener) {
      flagListeners.add(listener);
      return () => flagListeners.delete(listener);
    },
    flush,
  };
}
