import { LOCALE_PATHS } from "../../i18n/locales";

export const MAX_FEEDBACK = 4000;
export const ANALYTICS_MESSAGE_MAX = 1000;

export function analyticsMessage(message: string): string {
  return message.length > ANALYTICS_MESSAGE_MAX ? `${message.slice(0, ANALYTICS_MESSAGE_MAX)}…` : message;
}

export function reportText(diagnostics: string, message: string): string {
  return `${diagnostics}\n\n--- User feedback ---\n${message.trim()}`;
}

export function referenceId(eventId: string): string {
  return eventId.replace(/-/g, "");
}

// The product's support page in the language the pages show (English has no prefix).
export function supportUrl(languageTag: string, host: string): string {
  const locale = languageTag.replace(/-/g, "_");
  const segment = Object.entries(LOCALE_PATHS).find(([, value]) => value === locale)?.[0];
  return `https://${host}${segment ? `/${segment}` : ""}/ai/support`;
}

export interface SendResult {
  eventId: string;
  delivered: boolean;
}

export function parseSendResult(value: unknown): SendResult {
  const answer = (value ?? {}) as { eventId?: unknown; delivery?: unknown };
  return { eventId: typeof answer.eventId === "string" ? answer.eventId : "", delivered: answer.delivery === "delivered" };
}
