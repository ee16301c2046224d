// Redaction of everything a page reports: no credentials, session cookies, sign-in
// codes, local paths, tab labels, URLs or e-mail addresses leave the machine.

export const TEXT_LIMIT = 1024;
export const STACK_LIMIT = 8192;
const MAX_DEPTH = 4;
const MAX_ENTRIES = 20;

const URL_PATTERN = /\b(?:https?|wss?|file|tessaran(?:-local|-shell)?):\/\/[^\s"'<>`)\]]+/gi;
const EMAIL_PATTERN = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
const TAB_LABEL_PATTERN = /\btab-\d+-[A-Za-z0-9_-]+/g;
const HOME_ROOT = String.raw`(?:/home/|/Users/|/root/|~/|[A-Za-z]:[\\/](?:Users|Documents and Settings)[\\/])`;
const QUOTED_PATH_PATTERN = new RegExp(String.raw`(["'])${HOME_ROOT}[^"'\n]*\1`, "g");
const BARE_PATH_PATTERN = new RegExp(String.raw`(^|[\s=(:,\[])${HOME_ROOT}[^\s"'<>,)\]]*`, "g");
const FILE_URL_UNDER_HOME = /^file:\/\/\/?(?:home\/|Users\/|root\/|[A-Za-z]:\/(?:Users|Documents%20and%20Settings)\/)/i;
const SECRET_WORD = /QX_[^\s]*=|code=|state=|authorization:|cookie:/i;
const SECRET_KEY = /authorization|cookie|token|code|state|secret/i;

export type UrlMode = "strip" | "replace";

// Query and fragment go; a stack frame's ":line:column" after them stays.
function stripUrl(url: string): string {
  const cut = url.search(/[?#]/);
  if (cut === -1) return url;
  const position = /(?::\d+){1,2}$/.exec(url.slice(cut));
  return url.slice(0, cut) + (position ? position[0] : "");
}

export function redactText(text: string, urls: UrlMode = "replace", limit = TEXT_LIMIT): string {
  let out = text.length > limit ? text.slice(0, limit) : text;
  out = out
    .split(/(\s+)/)
    .map((word) => (SECRET_WORD.test(word) ? "[redacted]" : word))
    .join("");
  out = out.replace(URL_PATTERN, (url) => {
    if (FILE_URL_UNDER_HOME.test(url)) return "<local-path>";
    return urls === "replace" ? "<url>" : stripUrl(url);
  });
  out = out.replace(QUOTED_PATH_PATTERN, "<local-path>");
  out = out.replace(BARE_PATH_PATTERN, (_match, lead: string) => `${lead}<local-path>`);
  out = out.replace(TAB_LABEL_PATTERN, "<tab>");
  if (urls === "replace") out = out.replace(EMAIL_PATTERN, "<email>");
  return out;
}

export function redactStack(stack: string): string {
  return redactText(stack, "strip", STACK_LIMIT);
}

// Contexts, extras and breadcrumb data: secret-looking keys, depth and size limits.
export function redactValue(value: unknown, depth = 0, urls: UrlMode = "replace"): unknown {
  if (typeof value === "string") return redactText(value, urls);
  if (value === null || typeof value !== "object") return value;
  if (depth >= MAX_DEPTH) return "[truncated]";
  if (Array.isArray(value)) return value.slice(0, MAX_ENTRIES).map((item) => redactValue(item, depth + 1, urls));
  const out: Record<string, unknown> = {};
  for (const [key, inner] of Object.entries(value).slice(0, MAX_ENTRIES)) {
    out[key] = SECRET_KEY.test(key) ? "[redacted]" : redactValue(inner, depth + 1, urls);
  }
  return out;
}

export function redactRequestUrl(url: string): string {
  const cut = url.search(/[?#]/);
  if (cut === -1) return url;
  return url[cut] === "?" ? `${url.slice(0, cut)}?[redacted]` : url.slice(0, cut);
}
