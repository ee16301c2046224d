// The audit line mirrored from each analytics event: one JSON object and a newline.

export type Properties = Record<string, unknown>;

export function auditEventType(name: string): string {
  const cleaned = name
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, "_")
    .replace(/^[._-]+|[._-]+$/g, "");
  return `ph.${cleaned === "" ? "event" : cleaned}`;
}

function verbFor(name: string, properties: Properties): string {
  const action = typeof properties.action === "string" ? properties.action : name;
  const text = action.toLowerCase();
  if (text.includes("download") || text.includes("export")) return "downloaded";
  if (text.includes("logout") || text.includes("sign_out") || text.includes("sign-out")) return "logout";
  if (text.includes("login") || text.includes("sign_in") || text.includes("sign-in")) return "login";
  if (text.includes("share")) return "shared";
  return "executed";
}

function statusFor(properties: Properties): string {
  if (properties.status === "error" || properties.success === false || properties.outcome === "failure") return "failure";
  return "success";
}

function resourceType(properties: Properties): string {
  for (const key of ["category", "content_type", "content_group"]) {
    const value = properties[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return "analytics";
}

// Lone surrogates cannot travel as UTF-8: they become U+FFFD.
export function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

function wellFormedDeep(value: unknown): unknown {
  if (typeof value === "string") return wellFormed(value);
  if (Array.isArray(value)) return value.map(wellFormedDeep);
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, inner]) => [wellFormed(key), wellFormedDeep(inner)]));
  }
  return value;
}

export interface AuditOptions {
  eventId?: string;
  occurredAt?: Date;
}

export function auditLine(name: string, properties: Properties, options: AuditOptions = {}): string {
  const nulls = (keys: string[]) => Object.fromEntries(keys.map((key) => [key, null]));
  const record = {
    event_id: options.eventId ?? crypto.randomUUID(),
    event_type: auditEventType(name),
    schema_version: "0.1.0",
    occurred_at: (options.occurredAt ?? new Date()).toISOString(),
    ingested_at: null,
    environment: "prod",
    metadata: nulls(["region", "cluster", "namespace", "pod", "container", "host"]),
    actor: {
      type: "anonymous",
      ...nulls(["user_id", "user_email", "external_user_id", "impersonator_user_id", "api_client_id", "provider"]),
    },
    org: nulls(["organization_id", "enterprise_id", "team_id", "group_id", "subscription_id", "wallet_id", "project", "folder_id", "plan"]),
    request: {
      ...nulls([
        "request_id", "correlation_id", "trace_id", "span_id", "trace_provider", "trace_sampled", "transaction_id",
        "idempotency_key", "session_id", "device_id", "ga_client_id", "client_ip", "user_agent", "user_agent_browser",
        "user_agent_os", "user_agent_device_category", "country_code", "locale", "referer",
      ]),
      platform: "app_desktop",
      device_type: null,
    },
    action: {
      resource_type: resourceType(properties),
      resource_id: null,
      verb: verbFor(name, properties),
      status: statusFor(properties),
      error_code: null,
      error_message: null,
      http_status: null,
      duration_ms: null,
      old_state: null,
      new_state: null,
      data: JSON.stringify(wellFormedDeep(properties)),
      context: null,
    },
  };
  return `${JSON.stringify(wellFormedDeep(record))}\n`;
}
