/*
 * Answers small questions about HTTP messages from the data given, without any I/O. A response
 * head goes through error_for_status, which takes its wording from status_text and reason_phrase;
 * Error::text and Error::describe later put the kind's name in front of that message. A redirect
 * goes through RedirectPolicy::decide, which asks the stored check for the decision. The two
 * header checks judge single bytes and do not consult Headers, whose lookups compare names without
 * regard to ASCII case.
 */
#include "base/http/client.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

// The plain value types of the HTTP client: headers, errors, redirect
// policies, status texts and header checks. Nothing here touches curl.

namespace tessaran::http {

namespace {

// The size test comes first because this form of std::equal takes no end for `b` and would read
// past a shorter one. Only A to Z are folded, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Removes every field of that name and keeps the order of the rest. `name` must not view a string
// held in fields_, since remove_if moves fields while it is still comparing.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// Gives a copy of the first match. A header present with an empty value gives an empty string, so
// nullopt means absent.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The switch has no default, so a compiler can warn when a new kind lacks a name. The last return
// covers a number cast to ErrorKind that matches no case.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder:
      return "builder";
    case ErrorKind::Request:
      return "request";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Redirect:
      return "redirect";
    case ErrorKind::Status:
      return "status";
    case ErrorKind::Body:
      return "body";
    case ErrorKind::Decode:
      return "decode";
    case ErrorKind::Aborted:
      return "aborted";
  }
  return "unknown";
}

std::string Error::text() const { return fmt::format("{} error: {}", error_kind_name(kind_), message_); }

std::string Error::describe() const {
  if (url_.empty()) return text();
  return fmt::format("{} error for url ({}): {}", error_kind_name(kind_), url_, message_);
}

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy(); }

RedirectPolicy RedirectPolicy::custom(Check check) {
  RedirectPolicy policy;
  policy.check_ = std::move(check);
  return policy;
}

RedirectDecision RedirectPolicy::decide(const RedirectAttempt& attempt) const {
  // With no check set, every redirect stops here instead of calling an empty check_.
  if (!check_) return RedirectDecision::stop();
  return check_(attempt);
}

// A code without an entry, such as 306 or 599, gives an empty view. The others view string
// literals, so the result stays valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found" and 599 gives "599 <unknown status code>", so the number is kept
// either way.
std::string status_text(int status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::optional<Error> error_for_status(const ResponseHead& head) {
  // Both ends count as errors: 400 and 599 do, 399 and 600 do not. A 503 becomes "HTTP status
  // server error (503 Service Unavailable)".
  if (head.status < 400 || head.status > 599) return std::nullopt;
  std::string kind = head.status < 500 ? "client" : "server";
  return Error(ErrorKind::Status, fmt::format("HTTP status {} error ({})", kind, status_text(head.status)),
               loggable_url(head.url), head.status);
}

// Accepts letters, digits and the listed marks only: "X-Id" passes, while "X Id" and "X-Id:" fail.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the string's closing NUL, so a zero byte comes out as ok and has to be
    // refused separately.
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // The bytes are read as unsigned so that those from 0x80 up pass; as signed chars they would be
  // negative and fall below 0x20. CR and LF are refused, so a value cannot start a new header
  // line. An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace tessaran::http
