/*
 * Turns the host text of a URL into its serialized form. Bracketed text goes to the IPv6 parser,
 * and an opaque host is only checked and percent-encoded. Any other host is percent-decoded,
 * converted to an ASCII domain, checked for forbidden bytes and, if its last label looks like a
 * number, read as IPv4. That order matters, because decoding and IDNA mapping can both produce
 * characters that the later checks must see. The one thing kept between calls is the ICU handle.
 */
#include "base/url/host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include "base/url/percent_encoding.h"
#include "base/utf8.h"

namespace tessaran {
namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the check for opaque hosts: a '%' left over after decoding and the remaining
// control characters are refused too.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() straight away: "" gives one empty part,
// "a." gives "a" and "". The parts are views into the text and live only as long as it does.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return parts;
}

// Values above 2^32 are capped there: every caller refuses them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // A bare "0x" leaves no digits behind and counts as 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // The size test keeps a lone "0" decimal. "08" is refused further down, since 8 is not below
    // the radix.
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Capping at every step keeps the product far below the 64-bit limit, however many digits
    // follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address, ignoring one trailing dot. Once this says
// yes, the host can no longer be a domain: "foo.0x1" is handed to parse_ipv4 and fails there.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when the number parser refuses them, so "a.09" ends as an error
  // and not as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last part fills every byte the earlier parts leave open. "1.2.3" has three parts, so its
  // last one must be below 2^16, and the result is 1.2.0.3.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the text between the brackets into eight 16-bit pieces and writes them back in compressed
// form. `piece` is the next slot to fill; `compress` is the slot right after the one used up by
// "::".
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto invalid = [] { return fail("invalid IPv6 address"); };

  if (n > 0 && input[0] == ':') {
    if (n < 2 || input[1] != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    // Keeps every write to address[piece] in bounds, as well as refusing a ninth piece.
    if (piece == 8) return invalid();
    if (input[p] == ':') {
      // A second "::" would leave the lengths of the two gaps undecided.
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_digit(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      if (length == 0) return invalid();
      // The digits just read as hex belong to a dotted IPv4 tail, so go back and read them as
      // decimal. The tail fills two pieces, which is why it may start at slot 6 at the latest.
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (p < n) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (p >= n || !is_digit(input[p])) return invalid();
        while (p < n && is_digit(input[p])) {
          unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a leading zero, as in "01", is refused and not taken as octal.
            return invalid();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++p;
        }
        // Two decimal numbers share a piece: 192 and 168 give 0xC0A8. The slot therefore moves on
        // only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (p < n && input[p] == ':') {
      ++p;
      // A single ':' needs something after it, so "1:" is refused. In "1::" the second colon is
      // picked up at the top of the loop.
      if (p >= n) return invalid();
    } else if (p < n) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Pieces read after "::" were stored right behind it and now move to the end, last one first.
    // "1::2" has stored 2 in slot 2, with compress at 2 and piece at 3, so one swap puts it in
    // slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      // Past slot 0 the previous piece has already written its ':', so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// What the URL Standard leaves out of UTS #46 (CheckHyphens, VerifyDnsLength off): ICU
// reports each check as its own bit, and these are ignored as browsers do.
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The handle is made on first use and never closed. A failure is cached as null as well, so later
// calls do not try again.
const UIDNA* uts46() {
  // Non-transitional, CheckBidi and CheckJoiners on, no STD3 rules. Thread-safe once made.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// A label starting with "xn--" (any case): an A-label, which UTS #46 decodes and checks.
bool has_a_label(std::string_view domain) {
  for (std::size_t at = 0; at <= domain.size();) {
    // Without a further dot the label runs to the end, and `at` then passes the size and ends the
    // loop.
    const std::size_t dot = std::min(domain.find('.', at), domain.size());
    const std::string_view label = domain.substr(at, dot - at);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    at = dot + 1;
  }
  return false;
}

// The standard's domain to ASCII, not strict: an ASCII domain without A-labels is only
// lower-cased (UTS #46 cannot fail it); any other goes through UTS #46, so an A-label
// that is not Punycode, decodes to nothing or to what no domain may hold is refused.
Result<std::string> domain_to_ascii(std::string domain) {
  bool ascii = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii && !has_a_label(domain)) {
    for (char& c : domain) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return domain;
  }
  // Bytes that are not UTF-8 decode to U+FFFD, which no domain may hold.
  if (!utf8::is_valid(domain)) return fail("invalid domain character");
#if U_ICU_VERSION_MAJOR_NUM < 74
  // Unicode 15.1 maps U+1E9E (capital sharp s) to U+00DF, not "ss"; older ICU has the old table.
  for (std::size_t at = domain.find("\xE1\xBA\x9E"); at != std::string::npos; at = domain.find("\xE1\xBA\x9E", at)) {
    domain.replace(at, 3, "\xC3\x9F");
  }
#endif
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail(std::string(kUrlInvalidIdn));
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU reports the length it needs, so a second try with that size is enough.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // ICU reports a failed call in `status` but a refused domain in `info.errors`, so both have to
    // be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail(std::string(kUrlInvalidIdn));
    out.resize(static_cast<std::size_t>(length));
    // Can happen although the input was not empty: a lone soft hyphen maps to nothing, and the
    // empty-label error is among the ignored ones.
    if (out.empty()) return fail(std::string(kUrlInvalidIdn));
    return out;
  }
  return fail(std::string(kUrlInvalidIdn));
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    // '%' passes this check and is not in the C0Control set, so escapes already in an opaque host
    // stay as written.
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail("invalid domain character");
    }
    return percent_encode(input, PercentEncodeSet::C0Control);
  }
  if (input.empty()) return fail("empty host");
  auto ascii_domain = domain_to_ascii(percent_decode(input));
  if (!ascii_domain) return fail(std::move(ascii_domain.error()));
  std::string& domain = *ascii_domain;
  // Must look at the decoded text: "a%2Fb" has become "a/b" by now and is refused, where it would
  // otherwise put a path separator into the host.
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace tessaran
