// Strict readers for what the product pages report about themselves: probe answers,
// boot timeouts and module failures. Anything off the documented shape is dropped.

import { isObject } from "../services/isObject";

const num = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const int = (value: unknown, max: number): value is number => Number.isInteger(value) && (value as number) >= 0 && (value as number) <= max;

export type ReadyState = "loading" | "interactive" | "complete";
const READY: readonly string[] = ["loading", "interactive", "complete"];

export interface ProbeAnswer {
  nonce: number;
  ready: ReadyState;
  elements: number;
  nodes?: number;
  painted?: boolean;
  fcp?: number | null;
  mounted?: boolean;
  booted?: boolean;
  appNodes?: number | null;
  appRendered?: boolean | null;
  loaded?: boolean | null;
  age?: number;
  visibility?: string;
  diagnostics?: Record<string, unknown>;
  errorSummary?: Record<string, unknown>;
}

const optionalNumberOrNull = (value: unknown) => value === null || num(value);
const optionalBoolOrNull = (value: unknown) => value === null || typeof value === "boolean";

// An answer without nonce, ready and elements counts as no answer; other fields of the
// wrong type are dropped.
export function readProbeAnswer(value: unknown): ProbeAnswer | null {
  if (!isObject(value) || !num(value.nonce) || typeof value.ready !== "string" || !READY.includes(value.ready) || !num(value.elements))
    return null;
  const answer: ProbeAnswer = { nonce: value.nonce, ready: value.ready as ReadyState, elements: value.elements };
  if (num(value.nodes)) answer.nodes = value.nodes;
  if (typeof value.painted === "boolean") answer.painted = value.painted;
  if (optionalNumberOrNull(value.fcp)) answer.fcp = value.fcp as number | null;
  if (typeof value.mounted === "boolean") answer.mounted = value.mounted;
  if (typeof value.booted === "boolean") answer.booted = value.booted;
  if (optionalNumberOrNull(value.appNodes)) answer.appNodes = value.appNodes as number | null;
  if (optionalBoolOrNull(value.appRendered)) answer.appRendered = value.appRendered as boolean | null;
  if (optionalBoolOrNull(value.loaded)) answer.loaded = value.loaded as boolean | null;
  if (num(value.age)) answer.age = value.age;
  if (typeof value.visibility === "string" && value.visibility.length <= 16) answer.visibility = value.visibility;
  if (isObject(value.diagnostics) && value.diagnostics.schema === 2) answer.diagnostics = value.diagnostics;
  if (isObject(value.errorSummary)) {
    const summary = value.errorSummary;
    const counts = ["resource", "error", "rejection", "console"].every((key) => int(summary[key], 600));
    if (counts && typeof summary.chunkLoadLike === "boolean" && typeof summary.dynamicImportLike === "boolean")
      answer.errorSummary = summary;
  }
  return answer;
}

export const LOAD_STALL_AGE_MS = 20_000;

export function isAlive(answer: ProbeAnswer): boolean {
  if (answer.ready === "loading") return true;
  if (answer.mounted === true && answer.appNodes === 0) return false;
  if (answer.loaded === false && (answer.age ?? 0) >= LOAD_STALL_AGE_MS) {
    if (answer.appRendered === true || num(answer.fcp)) return true;
    if (answer.appRendered === false) return false;
  }
  if (num(answer.fcp)) return true;
  if (answer.nodes === undefined) return answer.elements > 0;
  return answer.nodes >= 20;
}

export type BlankShape =
  | "no-answer"
  | "blocking-resource-stalled"
  | "mounted-without-view"
  | "interactive-load-stalled"
  | "load-event-stalled"
  | "boot-failed-before-mount"
  | "unclassified";

export function blankShape(answer: ProbeAnswer | null): BlankShape {
  if (answer === null) return "no-answer";
  if (answer.ready === "loading") return "blocking-resource-stalled";
  if (answer.mounted === true && (answer.appNodes === 0 || answer.appRendered === false)) return "mounted-without-view";
  if (answer.loaded === false) return answer.ready === "interactive" ? "interactive-load-stalled" : "load-event-stalled";
  if (answer.ready === "complete" && answer.mounted === false) return "boot-failed-before-mount";
  return "unclassified";
}

const exactKeys = (value: Record<string, unknown>, keys: readonly string[]) => {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
};

export interface BootTimeoutReport {
  ageMs: number;
  appNodeCount: number;
  mounted: boolean;
  ready: ReadyState;
  routeMatched: boolean;
  schema: 1;
  stage: "entry-pending" | "vue-pending" | "route-pending" | "paint-pending";
}

const BOOT_KEYS = ["ageMs", "appNodeCount", "mounted", "ready", "routeMatched", "schema", "stage"] as const;
const STAGES: readonly string[] = ["entry-pending", "vue-pending", "route-pending", "paint-pending"];

export function readBootTimeout(value: unknown): BootTimeoutReport | null {
  if (!isObject(value) || !exactKeys(value, BOOT_KEYS)) return null;
  if (!int(value.ageMs, 60_000) || !int(value.appNodeCount, 10_000)) return null;
  if (typeof value.mounted !== "boolean" || typeof value.routeMatched !== "boolean") return null;
  if (typeof value.ready !== "string" || !READY.includes(value.ready) || value.schema !== 1) return null;
  if (typeof value.stage !== "string" || !STAGES.includes(value.stage)) return null;
  return value as unknown as BootTimeoutReport;
}

export interface ModuleFailureReport {
  ageMs: number;
  asset: string | null;
  cause: "css-preload" | "dynamic-import" | "module-script" | "unknown";
  engine: "webkit" | "chromium" | "unknown";
  entryAsset: string | null;
  kind: "vite-preload-error" | "dynamic-import-error" | "module-script-error";
  latestResourceAgeMs: number | null;
  modulePreloadCount: number;
  modulePreloadGuard: "blocked" | "passed" | "unavailable";
  navigation: "navigate" | "reload" | "back-forward" | "prerender" | "unknown";
  owner: "shell" | "product";
  parserModulePreloadTarget: boolean | null;
  ready: ReadyState;
  resourceCount: number;
  schema: 1;
  scriptCount: number;
  sourceAsset: string | null;
  styleCount: number;
}

const MODULE_KEYS = [
  "ageMs", "asset", "cause", "engine", "entryAsset", "kind", "latestResourceAgeMs", "modulePreloadCount",
  "modulePreloadGuard", "navigation", "owner", "parserModulePreloadTarget", "ready", "resourceCount", "schema",
  "scriptCount", "sourceAsset", "styleCount",
] as const;
const ASSET = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,119}\.(?:css|m?js)$/;
const oneOf = (value: unknown, options: readonly string[]) => typeof value === "string" && options.includes(value);
const asset = (value: unknown) => value === null || (typeof value === "string" && ASSET.test(value));

export function readModuleFailure(value: unknown): ModuleFailureReport | null {
  if (!isObject(value) || !exactKeys(value, MODULE_KEYS) || value.schema !== 1) return null;
  const ok =
    int(value.ageMs, 60_000) &&
    asset(value.asset) &&
    asset(value.entryAsset) &&
    asset(value.sourceAsset) &&
    oneOf(value.cause, ["css-preload", "dynamic-import", "module-script", "unknown"]) &&
    oneOf(value.engine, ["webkit", "chromium", "unknown"]) &&
    oneOf(value.kind, ["vite-preload-error", "dynamic-import-error", "module-script-error"]) &&
    (value.latestResourceAgeMs === null || int(value.latestResourceAgeMs, 60_000)) &&
    ["modulePreloadCount", "resourceCount", "scriptCount", "styleCount"].every((key) => int(value[key], 10_000)) &&
    oneOf(value.modulePreloadGuard, ["blocked", "passed", "unavailable"]) &&
    oneOf(value.navigation, ["navigate", "reload", "back-forward", "prerender", "unknown"]) &&
    oneOf(value.owner, ["shell", "product"]) &&
    (value.parserModulePreloadTarget === null || typeof value.parserModulePreloadTarget === "boolean") &&
    oneOf(value.ready, READY);
  return ok ? (value as unknown as ModuleFailureReport) : null;
}
