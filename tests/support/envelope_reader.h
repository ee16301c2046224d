/*
 * Cuts the bytes at the first two newlines, parses both lines as JSON, then takes the item and
 * parses that too. A missing newline, malformed JSON or an item shorter than its declared length
 * gives none.
 */
#pragma once

// Reads an envelope as the service would: header line, item header line, item.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaran::testing {

struct ParsedEnvelope {
  nlohmann::json header;
  nlohmann::json item_header;
  nlohmann::json event;
  std::string payload;
};

inline std::optional<ParsedEnvelope> parse_envelope(std::string_view bytes) {
  ParsedEnvelope out;
  const std::size_t first = bytes.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = bytes.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  out.header = nlohmann::json::parse(bytes.substr(0, first), nullptr, false);
  out.item_header = nlohmann::json::parse(bytes.substr(first + 1, second - first - 1), nullptr, false);
  if (out.header.is_discarded() || out.item_header.is_discarded()) return std::nullopt;
  std::string_view rest = bytes.substr(second + 1);
  // A declared length decides alone, so the item may contain newlines: length 7 takes {"a":1} and
  // leaves whatever follows.
  if (out.item_header.contains("length")) {
    const std::size_t length = out.item_header["length"].get<std::size_t>();
    if (rest.size() < length) return std::nullopt;
    out.payload = std::string(rest.substr(0, length));
  } else {
    const std::size_t end = rest.find('\n');
    // Without a further newline, end is npos and the payload is all that remains.
    out.payload = std::string(rest.substr(0, end));
  }
  out.event = nlohmann::json::parse(out.payload, nullptr, false);
  if (out.event.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace tessaran::testing
