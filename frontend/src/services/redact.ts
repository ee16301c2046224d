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
const SECRET_KEY = /authorization|cookie|token|code|state|secret|session|passw|pwd|api_?key|credential|^sid$/i;

// The native redactor's white space (Unicode White_Space), so both split words alike.
const WHITE_SPACE = /([\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+)/;

// Secrets in words, as the native redactor finds them (tests/redaction_cases.json holds
// both): keys assigned plain, percent-encoded (also twice) and as JSON, signed-URL
// signatures, URL passwords and JSON Web Tokens; the page also hides the header names
// "authorization:" and "cookie:".
const SECRET_KEYS = [
  "token", "password", "passwd", "pwd", "secret", "signature", "sig", "code",
  "state", "session", "sid", "api_key", "apikey", "credential", "credentials", "authorization",
];
// Keys whose value may follow after white space; "code", "state" and "session" are prose there.
const SPACED_KEYS = ["token", "password", "passwd", "pwd", "secret", "api_key", "apikey", "credential", "credentials"];
const AUTH_SCHEMES = new Set(["bearer", "basic", "digest", "negotiate", "token"]);
const JWT_PATTERN = /eyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]+\./;

const isWordChar = (c: string) => /[a-z0-9_]/.test(c);

function endsWithKey(text: string, keys: readonly string[], atBoundary: boolean): boolean {
  return keys.some(
    (key) =>
      text.endsWith(key) && (!atBoundary || text.length === key.length || !isWordChar(text[text.length - key.length - 1]!)),
  );
}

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
  if (lower.includes("bearer%20") || lower.includes("authorization:") || lower.includes("cookie:")) return true;
  for (let i = 0; i < lower.length; i++) {
    const before = lower.slice(0, i);
    const c = lower[i];
    if (c === "=" && endsWithKey(before, SECRET_KEYS, false)) return true;
    if (c === "%" && (lower.startsWith("%3d", i) || lower.startsWith("%253d", i)) && endsWithKey(before, SECRET_KEYS, false)) {
      return true;
    }
    if (c === ":") {
      if (i > 0 && (lower[i - 1] === '"' || lower[i - 1] === "'") && endsWithKey(before.slice(0, -1), SECRET_KEYS, false)) {
        return true;
      }
      // `token:abc`, not `session:` alone nor a `scheme://`.
      if (i + 1 < lower.length && lower[i + 1] !== "/" && endsWithKey(before, SECRET_KEYS, true)) return true;
    }
  }
  return hasUrlPassword(word) || JWT_PATTERN.test(word);
}

const trimStart = (text: string, chars: string) => {
  let start = 0;
  while (start < text.length && chars.includes(text[start]!)) start++;
  return text.slice(start);
};

const trimEnd = (text: string, chars: string) => {
  let end = text.length;
  while (end > 0 && chars.includes(text[end - 1]!)) end--;
  return text.slice(0, end);
};

// What follows a bare "Bearer" or "Basic" is hidden only when it looks like a credential,
// so prose ("the bearer of news", "basic authentication") stays readable.
function looksLikeCredential(word: string): boolean {
  const value = trimEnd(trimStart(word, `"'`), `"'),;.`);
  return value.length >= 8 && /^[A-Za-z0-9._~+/=-]+$/.test(value) && !/^[a-z]+$/.test(value);
}

type Pending = "none" | "next" | "nextIfCredential" | "afterAuthHeader" | "afterQuotedKey" | "cookiePairs";

// What the word asks of the words after it: "Bearer <token>", a key whose value was split
// off by white space ("password= hunter2", `"code" : "x"`), a cookie header.
function hidesAfter(lower: string, redacted: boolean): Pending {
  if (lower.endsWith("authorization:") || lower.endsWith('authorization":')) return "afterAuthHeader";
  if (lower.endsWith("set-cookie:")) return "next";
  if (lower.endsWith("cookie:")) return "cookiePairs";
  if (lower.endsWith("=bearer") || lower.endsWith(":bearer") || lower.endsWith('"bearer')) return "next";
  const trimmed = trimStart(lower, `"'{([`);
  if (trimmed === "bearer" || trimmed === "basic") return "nextIfCredential";
  if (redacted && (lower.endsWith("=") || lower.endsWith("%3d") || lower.endsWith('":'))) return "next";
  if (lower.endsWith(":") && endsWithKey(lower.slice(0, -1), SPACED_KEYS, true)) return "next";
  const unbracketed = trimStart(lower, "{[(,");
  const quote = unbracketed[0];
  if (unbracketed.length >= 3 && (quote === '"' || quote === "'") && unbracketed.endsWith(quote)) {
    if (SECRET_KEYS.includes(unbracketed.slice(1, -1))) return "afterQuotedKey";
  }
  return "none";
}

// Control characters would let a text rewrite a terminal or forge log lines.
// eslint-disable-next-line no-control-regex -- matching them is the point
const CONTROL_CHARACTERS = /[\u0000-\u0008\u000e-\u001f\u007f-\u0084\u0086-\u009f]/g;

// Credentials word by word; white space stays as it was.
export function redactCredentials(text: string): string {
  const parts = text.split(WHITE_SPACE);
  let pending: Pending = "none";
  for (let i = 0; i < parts.length; i += 2) {
    const word = parts[i]!;
    if (word === "") continue;
    const lower = word.toLowerCase();
    if (pending === "next") {
      parts[i] = "[redacted]";
      pending = "none";
      continue;
    }
    if (pending === "cookiePairs") {
      // Every pair of a Cookie header, whatever its name; the pairs end at the last ';'.
      pending = word.endsWith(";") ? "cookiePairs" : "none";
      parts[i] = "[redacted]";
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
    if (pending === "afterQuotedKey") {
      pending = "none";
      if (word === ":") {
        pending = "next";
        continue;
      }
      if (word.startsWith(":")) {
        parts[i] = "[redacted]";
        continue;
      }
    }
    if (pending === "nextIfCredential") {
      pending = "none";
      if (looksLikeCredential(word)) {
        parts[i] = "[redacted]";
        continue;
      }
    }
    const secret = isSecretWord(word, lower);
    pending = hidesAfter(lower, secret);
    if (secret) parts[i] = "[redacted]";
  }
  return parts
    .join("")
    .replace(CONTROL_CHARACTERS, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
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
