#include "product_api/snapshots.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/log/log.h"

namespace tessaran::product_api {
namespace {

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The snapshot answer event by event (nlohmann's SAX parser): each item becomes an entry
// as soon as it closes, and nothing else of the answer is kept.
class SnapshotReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit SnapshotReader(SnapshotBodyForm form) : form_(form) {}

  // Each value is described only when it is refused.
  bool null() override {
    return scalar(Scalar::Null, [] { return std::string("null"); });
  }
  bool boolean(bool value) override {
    flag_ = value;
    return scalar(Scalar::Bool, [value] { return fmt::format("boolean `{}`", value); });
  }
  bool number_integer(number_integer_t value) override {
    return scalar(Scalar::Other, [value] { return fmt::format("integer `{}`", value); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(Scalar::Other, [value] { return fmt::format("integer `{}`", value); });
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(Scalar::Other, [&text] { return fmt::format("floating point `{}`", text); });
  }
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Scalar::String, [&value] {
      return fmt::format("string \"{}\"", std::string_view(value).substr(0, std::min<std::size_t>(value.size(), 64)));
    });
  }
  bool binary(binary_t&) override {
    return scalar(Scalar::Other, [] { return std::string("bytes"); });
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (depth_ == 1 && !top_is_list_) {
      key_is_data_ = name == "data";
      if (key_is_data_ && seen_data_) return failed("could not parse snapshot response: duplicate field `data`");
      seen_data_ = seen_data_ || key_is_data_;
      return true;
    }
    if (in_item_ && depth_ == item_depth_) {
      field_ = -1;
      for (int i = 0; i < 4; ++i) {
        if (name == kFields[i]) field_ = i;
      }
      if (field_ >= 0) {
        if ((seen_fields_ & (1u << field_)) != 0) {
          return failed(fmt::format("could not parse snapshot response: duplicate field `{}`", name));
        }
        seen_fields_ |= 1u << field_;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = fmt::format("could not parse API response: {}", error.what());
    return false;
  }

  Result<std::vector<SnapshotEntry>> finish(bool parsed) {
    if (!error_.empty()) return fail(std::move(error_));
    if (!parsed) return fail(std::string("could not parse API response"));
    if (form_ == SnapshotBodyForm::Identifiers && !top_is_object_) {
      return fail(
          std::string("the recursive snapshot response is not a JSON object; refusing to read it as an empty folder"));
    }
    if (form_ == SnapshotBodyForm::Identifiers && !seen_data_) {
      return fail(
          std::string("the recursive snapshot response has no `data` field; refusing to read it as an empty folder"));
    }
    return std::move(entries_);
  }

 private:
  enum class Scalar { Null, Bool, String, Other };
  static constexpr const char* kFields[4] = {"identifier", "external_id", "empty_folder", "relative_path"};

  bool failed(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool invalid(const std::string& found, std::string_view expected) {
    return failed(fmt::format("could not parse snapshot response: invalid type: {}, expected {}", found, expected));
  }
  // Whether the value that starts now is the data list itself.
  bool data_starts() const {
    return !in_data_ && ((depth_ == 0 && form_ == SnapshotBodyForm::ExternalIds) || (depth_ == 1 && key_is_data_));
  }

  template <class Describe>
  bool scalar(Scalar kind, const Describe& found) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      // A lone scalar: no object, and no list either.
      if (form_ == SnapshotBodyForm::ExternalIds) return invalid(found(), "a sequence");
      return true;
    }
    if (data_starts()) return invalid(found(), "a sequence");
    if (!in_data_) return true;
    if (!in_item_) return invalid(found(), "struct SnapshotItem");
    if (depth_ != item_depth_) return true;
    int field = field_;
    if (item_is_list_) {
      field = position_++;
      if (field >= 4) return failed("could not parse snapshot response: invalid length 5, expected 4 elements");
    }
    if (field < 0 || kind == Scalar::Null) return true;  // unknown keys are skipped; null counts as absent
    switch (field) {
      case 0:
      case 3: {
        if (kind != Scalar::String) return invalid(found(), "a string");
        if (text_->size() > kMaxSnapshotTextBytes) {
          return failed(fmt::format("could not parse snapshot response: a text of {} bytes where at most {} are read",
                                    text_->size(), kMaxSnapshotTextBytes));
        }
        (field == 0 ? identifier_ : relative_path_) = std::move(*text_);
        return true;
      }
      case 1:
        has_external_id_ = true;
        return true;
      default:
        if (kind != Scalar::Bool) return invalid(found(), "a boolean");
        empty_folder_ = flag_;
        return true;
    }
  }

  bool open(bool object) {
    if (++depth_ > json_depth::kLimit) return failed("could not parse snapshot response: recursion limit exceeded");
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 1) {
      top_is_object_ = object;
      top_is_list_ = !object;
      if (!object && form_ == SnapshotBodyForm::ExternalIds) {
        in_data_ = true;
        data_depth_ = depth_;
      }
      if (!object && form_ == SnapshotBodyForm::Identifiers) skip_ = 1;
      return true;
    }
    if (!in_data_ && depth_ == 2 && key_is_data_ && !top_is_list_) {
      if (object) return invalid("map", "a sequence");
      in_data_ = true;
      data_depth_ = depth_;
      return true;
    }
    if (!in_data_) {
      skip_ = 1;
      return true;
    }
    if (!in_item_ && depth_ == data_depth_ + 1) {
      in_item_ = true;
      item_is_list_ = !object;
      item_depth_ = depth_;
      position_ = 0;
      field_ = -1;
      seen_fields_ = 0;
      identifier_.reset();
      relative_path_.reset();
      empty_folder_.reset();
      has_external_id_ = false;
      return true;
    }
    // A container as an item's value: any value is an external id; nothing else takes one.
    int field = field_;
    if (in_item_ && depth_ == item_depth_ + 1 && item_is_list_) {
      field = position_++;
      if (field >= 4) return failed("could not parse snapshot response: invalid length 5, expected 4 elements");
    }
    if (field == 1) {
      has_external_id_ = true;
    } else if (field >= 0) {
      return invalid(object ? "map" : "sequence", field == 2 ? "a boolean" : "a string");
    }
    skip_ = 1;
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (in_item_ && depth_ + 1 == item_depth_) {
      in_item_ = false;
      SnapshotEntry entry;
      if (form_ == SnapshotBodyForm::Identifiers) {
        const bool marker = empty_folder_.value_or(false);
        if (!marker && identifier_ && !identifier_->empty()) entry.identifier = std::move(identifier_);
        entry.is_file = !marker;
      } else {
        entry.is_file = has_external_id_ && !empty_folder_.value_or(false);
      }
      entry.relative_path = std::move(relative_path_);
      entries_.push_back(std::move(entry));
      return true;
    }
    if (in_data_ && depth_ + 1 == data_depth_) in_data_ = false;
    return true;
  }

  SnapshotBodyForm form_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // > 0 while inside a value that is not read
  bool top_is_object_ = false;
  bool top_is_list_ = false;
  bool key_is_data_ = false;
  bool seen_data_ = false;
  bool in_data_ = false;
  std::size_t data_depth_ = 0;
  bool in_item_ = false;
  bool item_is_list_ = false;
  std::size_t item_depth_ = 0;
  int position_ = 0;
  int field_ = -1;
  unsigned seen_fields_ = 0;
  std::optional<std::string> identifier_;
  std::optional<std::string> relative_path_;
  std::optional<bool> empty_folder_;
  bool has_external_id_ = false;
  bool flag_ = false;
  string_t* text_ = nullptr;
  std::vector<SnapshotEntry> entries_;
  std::string error_;
};

}  // namespace

Result<std::vector<SnapshotEntry>> read_snapshot_entries(std::string_view body, SnapshotBodyForm form) {
  // A byte order mark is not JSON white space, whatever the parser would forgive.
  if (body.starts_with("\xEF\xBB\xBF"))
    return fail(std::string("could not parse API response: expected value at line 1 column 1"));
  SnapshotReader reader(form);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("could not parse API response: {}", e.what()));
  }
  return reader.finish(parsed);
}

SyncResult<Url> recursive_snapshot_url(std::string_view snapshot_path, const std::vector<std::string>& references) {
  auto url = api_url(snapshot_path);
  if (!url) return sync_fail(std::move(url.error()));
  FormPairs pairs;
  for (const std::string& reference : references) pairs.emplace_back("folder_references[]", reference);
  url->set_query_pairs(pairs);
  return url;
}

SyncResult<std::optional<std::string>> send_snapshot_request(const ApiContext& context, const Url& url) {
  auto body = sync_api_request(context, "GET", url, {}, std::nullopt, kMaxSnapshotBodyBytes);
  if (body) return std::optional<std::string>(std::move(*body));
  if (http_status_from_error(body.error()) == 422) {
    log::warn(kApiLogTarget, "sync: the recursive snapshot refused this folder tree: {}",
              sync_error_message(body.error()));
    return std::optional<std::string>();
  }
  return sync_fail(std::move(body.error()));
}

SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_recursive_snapshot(const ApiContext& context,
                                                                               std::string_view folder_reference) {
  using Answer = std::optional<std::vector<SnapshotEntry>>;
  auto url = recursive_snapshot_url(kIdentifierSnapshotPath, {std::string(folder_reference)});
  if (!url) return sync_fail(std::move(url.error()));
  auto body = send_snapshot_request(context, *url);
  if (!body) return sync_fail(std::move(body.error()));
  if (!*body) return Answer();
  auto entries = read_snapshot_entries(**body, SnapshotBodyForm::Identifiers);
  if (!entries) return sync_fail(SyncError::api(std::move(entries.error())));
  return Answer(std::move(*entries));
}

SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_external_id_snapshot(
    const ApiContext& context, const std::vector<std::string>& folder_references) {
  using Answer = std::optional<std::vector<SnapshotEntry>>;
  auto url = recursive_snapshot_url(kExternalIdSnapshotPath, folder_references);
  if (!url) return sync_fail(std::move(url.error()));
  auto body = send_snapshot_request(context, *url);
  if (!body) return sync_fail(std::move(body.error()));
  if (!*body) return Answer();
  auto entries = read_snapshot_entries(**body, SnapshotBodyForm::ExternalIds);
  if (!entries) return sync_fail(SyncError::api(std::move(entries.error())));
  return Answer(std::move(*entries));
}

std::optional<SnapshotEntry> snapshot_item_under_prefix(std::string_view prefix, const SnapshotEntry& entry) {
  const std::string_view path = trim_slashes(entry.relative_path ? std::string_view(*entry.relative_path) : "");
  std::string_view rest;
  if (prefix.empty()) {
    rest = path;
  } else if (path == prefix) {
    rest = {};
  } else if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
    rest = path.substr(prefix.size() + 1);
  } else {
    return std::nullopt;
  }
  SnapshotEntry copy = entry;
  if (rest.empty()) {
    copy.relative_path.reset();
  } else {
    copy.relative_path = std::string(rest);
  }
  return copy;
}

}  // namespace tessaran::product_api
