// Crash reporting of the shell's pages: breadcrumbs, report(), fingerprints, the
// access-control tags and the global error listeners. Events are redacted here and
// handed to the installed sink (the crash-report client); without a sink nothing is
// sent.

import { redactStack, redactText, redactValue } from "./redact";
import type { View } from "../views";

export type Level = "fatal" | "error" | "warning" | "info" | "debug";

export interface Breadcrumb {
  category: string;
  message: string;
  level: Level;
  data?: Record<string, unknown>;
  timestamp?: number;
}

export interface CrashEvent {
  level: Level;
  message: string;
  // The error's class name ("TypeError") when an Error was reported.
  errorType?: string;
  stack?: string;
  tags: Record<string, string>;
  fingerprint: string[];
  contexts: Record<string, unknown>;
  breadcrumbs: Breadcrumb[];
}

export interface CrashSink {
  send(event: CrashEvent): void;
}

export const RELEASE = "tessaran-desktop@1.5.0";
// The same distribution the native crash client reports for this build.
export const DISTRIBUTION = "linux-x86_64";
export const ENVIRONMENT = "production";
export const MAX_BREADCRUMBS = 100;
const DEFAULT_FINGERPRINT_OPERATIONS = new Set(["react.render", "react.uncaught", "react.unhandled-rejection", "react.recoverable"]);

const breadcrumbs: Breadcrumb[] = [];
let sink: CrashSink | null = null;
let shellView: View = "main";
let analyticsHook: ((event: string, properties: Record<string, unknown>) => void) | null = null;

export function addBreadcrumb(crumb: Breadcrumb): void {
  breadcrumbs.push({
    ...crumb,
    message: redactText(crumb.message),
    data: crumb.data ? (redactValue(crumb.data) as Record<string, unknown>) : undefined,
    timestamp: crumb.timestamp ?? Date.now() / 1000,
  });
  if (breadcrumbs.length > MAX_BREADCRUMBS) breadcrumbs.splice(0, breadcrumbs.length - MAX_BREADCRUMBS);
}

export function recentBreadcrumbs(): Breadcrumb[] {
  return [...breadcrumbs];
}

export function setCrashSink(next: CrashSink | null): void {
  sink = next;
}

export function setAnalyticsHook(hook: typeof analyticsHook): void {
  analyticsHook = hook;
}

let analyticsReset: (() => void) | null = null;

export function setAnalyticsResetHook(hook: (() => void) | null): void {
  analyticsReset = hook;
}

export interface AnalyticsIdentity {
  identify(distinctId: string): void;
  isFeatureEnabled(flag: string): boolean | undefined;
  onFeatureFlags(listener: () => void): () => void;
}

let analyticsIdentity: AnalyticsIdentity | null = null;

export function setAnalyticsIdentity(next: AnalyticsIdentity | null): void {
  analyticsIdentity = next;
}

export function identifyAnalytics(distinctId: string): void {
  analyticsIdentity?.identify(distinctId);
}

export function featureFlag(flag: string): boolean | undefined {
  return analyticsIdentity?.isFeatureEnabled(flag);
}

export function onFeatureFlags(listener: () => void): () => void {
  return analyticsIdentity?.onFeatureFlags(listener) ?? (() => undefined);
}

// On sign-out the analytics identity starts afresh.
export function resetAnalytics(): void {
  analyticsReset?.();
}

// Page modules that have no analytics handle of their own send through the page's one.
export function captureAnalytics(event: string, properties: Record<string, unknown> = {}): void {
  analyticsHook?.(event, properties);
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// A null or undefined access that names the webview's message channels or our bridge
// object: the page outlived its bridge, which is not worth a report.
export function isBridgeGone(message: string): boolean {
  return /\b(null|undefined)\b/.test(message) && /messageHandlers|chrome\.webview|__TESSARAN_BRIDGE__|postMessage/.test(message);
}

export function fingerprintMessage(message: string): string {
  return message
    .replace(/\b[0-9a-f]{8,}\b/gi, "<id>")
    .replace(/\d+/g, "N")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 80);
}

export interface AclDenial {
  command: string;
  window: string;
}

export function aclDenial(message: string, view: View): AclDenial | null {
  const onWindow = /Command (\S+) not allowed on window ["'`]([^"'`]+)["'`]/.exec(message);
  if (onWindow) return { command: onWindow[1]!, window: onWindow[2]! };
  const byAcl = /Command (\S+) not allowed by ACL/.exec(message);
  if (byAcl) return { command: byAcl[1]!, window: view };
  return null;
}

export function buildCrashEvent(
  operation: string,
  error: unknown,
  level: Level,
  context: Record<string, unknown> | undefined,
  view: View,
): CrashEvent {
  const message = messageOf(error);
  const tags: Record<string, string> = { "shell.operation": operation, "shell.view": view, surface: "desktop_shell" };
  let fingerprint = [
    "shell",
    operation,
    DEFAULT_FINGERPRINT_OPERATIONS.has(operation) ? "{{ default }}" : fingerprintMessage(redactText(message)),
  ];
  const denial = aclDenial(message, view);
  if (denial) {
    tags["shell.acl.command"] = denial.command;
    tags["shell.acl.window"] = denial.window;
    fingerprint = ["shell", "acl-denied", denial.command, denial.window];
  }
  const stack = error instanceof Error && error.stack ? redactStack(error.stack) : undefined;
  return {
    level,
    message: redactText(message),
    errorType: error instanceof Error ? error.name : undefined,
    stack,
    tags,
    fingerprint,
    contexts: context ? (redactValue(context) as Record<string, unknown>) : {},
    breadcrumbs: recentBreadcrumbs(),
  };
}

export function report(operation: string, error: unknown, level: Level = "error", context?: Record<string, unknown>): void {
  analyticsHook?.("desktop_shell_error", { level, error_code: operation });
  const message = messageOf(error);
  if (isBridgeGone(message)) {
    console.warn(`[shell] ${operation}: the webview IPC bridge is gone, skipping Sentry:`, redactText(message));
    return;
  }
  const event = buildCrashEvent(operation, error, level, context, shellView);
  sink?.send(event);
}

// Replaces the default error handling with listeners that report.
export function startCrashReporting(view: View): () => void {
  shellView = view;
  const onError = (event: ErrorEvent) => report("react.uncaught", event.error ?? event.message);
  const onRejection = (event: PromiseRejectionEvent) => report("react.unhandled-rejection", event.reason);
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
