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
// Case-insensitive: folders on case-insensitive file systems are often written in any case.
const QUOTED_PATH_PATTERN = new RegExp(String.raw`(["'])${HOME_ROOT}[^"'\n]*\1`, "gi");
const BARE_PATH_PATTERN = new RegExp(String.raw`(^|[\s=(:,\[])${HOME_ROOT}[^\s"'<>,)\]]*`, "gi");
const FILE_URL_UNDER_HOME = /^file:\/\/\/?(?:home\/|Users\/|root\/|[A-Za-z]:\/(?:Users|Documents%20and%20Settings)\/)/i;
const SECRET_KEY = /authorization|cookie|token|code|state|secret/i;

// The native redactor's white space (Unicode White_Space), so both split words alike.
const WHITE_SPACE = /([\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+)/;

// Secrets in words, as the native redactor finds them (tests/redaction_cases.json holds
// both): key=value pairs plain, percent-encoded and as JSON, signed-URL signatures, URL
// passwords; the page adds the header names "authorization:" and "cookie:".
const SECRET_NEEDLES = [
  "code=", "state=", "authorization:", "cookie:",
  "token=", "token%3d", 'token":', "password=", "password%3d", 'password":',
  "secret=", "secret%3d", 'secret":', "signature=", "signature%3d", "sig=",
  "sig%3d", "code%3d", "state%3d", "bearer%20", "authorization=", "authorization%3d",
];
const AUTH_SCHEMES = new Set(["bearer", "basic", "digest", "negotiate", "token"]);

function hasUrlPassword(word: string): boolean {
  const schemeEnd = word.indexOf("://");
  if (schemeEnd === -1) return false;
  const authority = word.slice(schemeEnd + 3).split(/[/?#]/, 1)[0] ?? "";
  const at = authority.lastIndexOf("@");
  return at !== -1 && authority.slice(0, at).includes(":");
}

function isSecretWord(word: string, lower: string): boolean {
  // The session cookie's prefix in any letter case, with an assignment anywhere.
  if (lower.includes("qx_") && word.includes("=")) return true;
  return SECRET_NEEDLES.some((needle) => lower.includes(needle)) || hasUrlPassword(word);
}

const trimStart = (text: string, quotes: string) => {
  let start = 0;
  while (start < text.length && quotes.includes(text[start]!)) start++;
  return text.slice(start);
};

// A word after which the next word is the secret: "Bearer <token>", or a key whose value
// was split off by white space ("password= hunter2").
function hidesNextWord(lower: string, redacted: boolean): boolean {
  if (trimStart(lower, `"'{`) === "bearer" || lower.endsWith('"bearer') || lower.endsWith(":bearer")) return true;
  return redacted && (lower.endsWith("=") || lower.endsWith("%3d") || lower.endsWith('":'));
}

// Credentials word by word; white space stays as it was.
export function redactCredentials(text: string): string {
  const parts = text.split(WHITE_SPACE);
  let pending: "none" | "next" | "afterAuthHeader" = "none";
  for (let i = 0; i < parts.length; i += 2) {
    const word = parts[i]!;
    if (word === "") continue;
    const lower = word.toLowerCase();
    if (pending === "next") {
      parts[i] = "[redacted]";
      pending = "none";
      continue;
    }
    if (pending === "afterAuthHeader") {
      // "Authorization: Bearer <token>" keeps the scheme word and hides the one after it.
      if (AUTH_SCHEMES.has(trimStart(lower, `"'`))) {
        pending = "next";
      } else {
        parts[i] = "[redacted]";
        pending = "none";
      }
      continue;
    }
    const secret = isSecretWord(word, lower);
    if (lower.endsWith("authorization:") || lower.endsWith('authorization":')) pending = "afterAuthHeader";
    else if (hidesNextWord(lower, secret)) pending = "next";
    if (secret) parts[i] = "[redacted]";
  }
  return parts.join("");
}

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
  out = redactCredentials(out);
  out = out.replace(URL_PATTERN, (url) => {
    if (FILE_URL_UNDER_HOME.test(url)) return "<local-path>";
    return urls === "replace" ? "<url>" : stripUrl(url);
  });
  out = out.replace(QUOTED_PATH_PATTERN, "<local-path>");
  out = out.replace(BARE_PATH_PATTERN, (_match, lead: string) => `${lead}<local-path>`);
  out = out.replace(TAB_LABEL_PATTERN, "<tab>");
  // Also in stack traces: their first line is the error message.
  out = out.replace(EMAIL_PATTERN, "<email>");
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
