/*
 * Decodes, checks, cuts and lower-cases UTF-8 text, keeping no state between calls. Decoding rests
 * on sequence_length, which accepts or rejects the bytes at a position: the validity check and the
 * lossy repair call it directly, while counting, cutting by characters, trimming and splitting
 * step through next_scalar. Trimming, truncating and splitting return views into the caller's
 * text, so the results last only as long as that text does. Full lower-casing repairs its input
 * first and then hands it to ICU; the ASCII forms work on bytes alone.
 */
#include "base/utf8.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace tessaran::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What a lead byte promises: the sequence length (0 for a byte that cannot lead) and
// the range the second byte must fall in (the table of well-formed byte sequences of
// the Unicode standard; later bytes are always 80..BF).
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b0) {
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate (U+D800 to U+DFFF).
    return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there do
// not start one.
std::size_t sequence_length(std::string_view text, std::size_t pos, char32_t* scalar) {
  // The caller must pass pos < text.size(), since the lead byte is read unchecked. *scalar is
  // written only on success.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *scalar = b0;
    return 1;
  }
  const auto [length, low, high] = lead_of(b0);
  if (length == 0 || left < 2) return 0;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < low || b1 > high) return 0;
  // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3, so 0xFF >> 4 leaves
  // 2; adding six bits from each later byte gives 0x82, then U+20AC.
  char32_t value = b0 & (0xFF >> (length + 1));
  value = (value << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (left <= i) return 0;
    const unsigned char b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *scalar = value;
  return length;
}

// Bytes of the maximal bad subpart at `pos` (at least 1), replaced by one U+FFFD.
std::size_t bad_subpart_length(std::string_view text, std::size_t pos) {
  // Meant for a position where sequence_length gave 0. F0 9F 98 41 gives 3, as 41 cannot continue
  // the sequence; ED A0 80 gives 1, as A0 is already out of range after ED.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const auto [length, low, high] = lead_of(b0);
  if (length == 0) return 1;
  std::size_t used = 1;
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) break;
    ++used;
  }
  return used;
}

}  // namespace

std::size_t valid_prefix_length(std::string_view text) {
  std::size_t pos = 0;
  char32_t scalar = 0;
  while (pos < text.size()) {
    const std::size_t length = sequence_length(text, pos, &scalar);
    if (length == 0) return pos;
    pos += length;
  }
  return pos;
}

bool is_valid(std::string_view text) { return valid_prefix_length(text) == text.size(); }

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t scalar = 0;
  const std::size_t length = sequence_length(text, pos, &scalar);
  if (length == 0) {
    // One byte, not the whole bad subpart, so counts can differ from to_valid_lossy: E2 82 41 is
    // three units here but becomes U+FFFD and "A" there.
    pos += 1;
    return kReplacement;
  }
  pos += length;
  return scalar;
}

void append_scalar(std::string& out, char32_t scalar) {
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacement;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    // U+00E9 gives C3 A9: the top bits (3) go into the lead byte, the low six (29 hex) into the
    // continuation byte.
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  // Only a starting size: U+FFFD takes three bytes, so replacing single bad bytes can make the
  // result longer than the input.
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t scalar = 0;
  while (pos < text.size()) {
    const std::size_t length = sequence_length(text, pos, &scalar);
    if (length == 0) {
      append_scalar(out, kReplacement);
      pos += bad_subpart_length(text, pos);
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; next_scalar(text, pos);) ++count;
  return count;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  // Continuation bytes have the form 10xxxxxx; any other byte counts as a start.
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::string_view truncate_to_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  // The limit is tested first, so pos never moves past the last character kept.
  for (std::size_t kept = 0; kept < max_scalars && next_scalar(text, pos); ++kept) {
  }
  return text.substr(0, pos);
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes: past three continuation bytes the text is not
  // UTF-8 there, and backing up further could cut a run of stray bytes down to nothing.
  std::size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && !is_char_boundary(text, end)) --end;
  // Reached with a non-boundary only after three steps back. A cut at 3 in "a" plus E2 82 AC backs
  // up to 1 and keeps "a"; five bytes of 80 cut at 4 stay cut at 4.
  if (!is_char_boundary(text, end)) end = max_bytes;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding advances a copy, so pos still points at the first character to keep when the loop
    // breaks.
    std::size_t next = pos;
    auto scalar = next_scalar(text, next);
    if (!scalar || !is_white_space(*scalar)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = 0;  // end of the last non-white-space character
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = next_scalar(text, pos);
    // The dereference is fine because pos < text.size() guarantees a scalar. Text that is all
    // white space leaves end at 0.
    if (!is_white_space(*scalar)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means no word is open, which is how runs of white space produce no empty words.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    auto scalar = next_scalar(text, pos);
    if (is_white_space(*scalar)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string to_lowercase(std::string_view text) {
  std::string valid = to_valid_lossy(text);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Lower-casing can lengthen text: U+0130 takes two bytes and becomes three, so nine of them (18
  // bytes) need 27, one more than this buffer holds.
  std::string out(valid.size() + 8, '\0');
  const auto run = [&] {
    // ICU calls do nothing when entered with a failure status, so the overflow must be cleared
    // before the second run.
    status = U_ZERO_ERROR;
    return ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                static_cast<int32_t>(valid.size()), &status);
  };
  int32_t written = run();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the full length needed; the extra byte leaves room for its
    // terminator.
    out.assign(static_cast<std::size_t>(written) + 1, '\0');
    written = run();
  }
  // Falls back to the repaired text with its case unchanged.
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are outside A to Z, so they pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tessaran::utf8
