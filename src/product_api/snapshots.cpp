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
// as soon as it closes, and nothing else of the answer is kept. A member given twice
// counts with its last value, as a parsed value would keep it: an item's members are
// judged when it closes, and a fault inside a `data` list that a later `data` replaces
// is forgotten with it. Without `out` it only counts the entries, so that the caller can
// hold them in one vector of the exact size: no doubling copy of all of them.
class SnapshotReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SnapshotReader(SnapshotBodyForm form, std::size_t body_bytes, std::vector<SnapshotEntry>* out)
      : form_(form), body_bytes_(body_bytes), max_entries_(body_bytes / kMinSnapshotItemBytes + 1), out_(out) {}

  bool null() override {
    return scalar(Slot::Absent, [] { return std::string("null"); });
  }
  bool boolean(bool value) override {
    flag_ = value;
    return scalar(Slot::Bool, [value] { return fmt::format("boolean `{}`", value); });
  }
  bool number_integer(number_integer_t value) override {
    return scalar(Slot::Other, [value] { return fmt::format("integer `{}`", value); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(Slot::Other, [value] { return fmt::format("integer `{}`", value); });
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(Slot::Other, [&text] { return fmt::format("floating point `{}`", excerpt(text)); });
  }
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Slot::Text, [&value] { return fmt::format("string \"{}\"", excerpt(value)); });
  }
  bool binary(binary_t&) override {
    return scalar(Slot::Other, [] { return std::string("bytes"); });
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (skip_ > 0 || skipping_data_) return true;
    if (depth_ == 1 && !top_is_list_) {
      key_is_data_ = name == "data";
      if (key_is_data_) {
        // A later `data` replaces what an earlier one held, its faults too.
        seen_data_ = true;
        forget_entries();
        data_error_.clear();
      }
      return true;
    }
    if (in_item_ && depth_ == item_depth_) {
      field_ = -1;
      for (int i = 0; i < 4; ++i) {
        if (name == kFields[i]) field_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = fmt::format("could not parse API response: {}", excerpt(error.what(), 512));
    return false;
  }

  // The number of entries read.
  Result<std::size_t> finish(bool parsed) {
    if (!error_.empty()) return fail(std::move(error_));
    if (!parsed) return fail(std::string("could not parse API response"));
    if (!data_error_.empty()) return fail(std::move(data_error_));
    if (form_ == SnapshotBodyForm::Identifiers && !top_is_object_) {
      return fail(
          std::string("the recursive snapshot response is not a JSON object; refusing to read it as an empty folder"));
    }
    if (form_ == SnapshotBodyForm::Identifiers && !seen_data_) {
      return fail(
          std::string("the recursive snapshot response has no `data` field; refusing to read it as an empty folder"));
    }
    return count_;
  }

 private:
  // The last value an item gave a member: absent (or null), a text, a flag, or another
  // value, described for its error.
  struct Slot {
    enum Kind { Absent, Text, Bool, Other };
    Kind kind = Absent;
    std::string text;
    std::size_t size = 0;    // of the text
    std::size_t length = 0;  // of a text too long to keep
    bool flag = false;
    std::string found;

    // In place: cheaper than a new slot for every item.
    void clear() {
      kind = Absent;
      text.clear();
      size = 0;
      length = 0;
      flag = false;
      found.clear();
    }
  };
  static constexpr const char* kFields[4] = {"identifier", "external_id", "empty_folder", "relative_path"};

  static std::string_view excerpt(std::string_view text, std::size_t bytes = 64) {
    return text.substr(0, std::min(text.size(), bytes));
  }
  std::size_t text_limit(int field) const {
    return field == 0 && form_ == SnapshotBodyForm::Identifiers ? kMaxSnapshotIdentifierBytes : kMaxSnapshotTextBytes;
  }

  bool failed(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // A fault in the data list: kept until a later `data` replaces the list, and the rest
  // of the list is passed over.
  void forget_entries() {
    if (out_ != nullptr) out_->clear();
    count_ = 0;
  }
  bool refused(std::string text) {
    data_error_ = std::move(text);
    forget_entries();
    in_item_ = false;
    skipping_data_ = true;
    return true;
  }
  bool invalid(const std::string& found, std::string_view expected) {
    return refused(fmt::format("could not parse snapshot response: invalid type: {}, expected {}", found, expected));
  }
  // Whether the value that starts now is the data list itself.
  bool data_starts() const {
    return !in_data_ && ((depth_ == 0 && form_ == SnapshotBodyForm::ExternalIds) || (depth_ == 1 && key_is_data_));
  }

  // The member the value that starts now at the item's level gives, or -1.
  std::optional<int> member_here() {
    if (!item_is_list_) return field_;
    const int field = position_++;
    if (field >= 4) return std::nullopt;
    return field;
  }

  template <class Describe>
  bool scalar(Slot::Kind kind, const Describe& found) {
    if (skip_ > 0 || skipping_data_) return true;
    if (depth_ == 0) {
      // A lone scalar: no object, and no list either.
      if (form_ == SnapshotBodyForm::ExternalIds)
        return failed(fmt::format("could not parse snapshot response: invalid type: {}, expected a sequence", found()));
      return true;
    }
    if (data_starts()) {
      // A scalar `data`: nothing to pass over.
      data_error_ = fmt::format("could not parse snapshot response: invalid type: {}, expected a sequence", found());
      forget_entries();
      return true;
    }
    if (!in_data_) return true;
    if (!in_item_) return invalid(found(), "struct SnapshotItem");
    if (depth_ != item_depth_) return true;
    const auto field = member_here();
    if (!field) return refused("could not parse snapshot response: invalid length 5, expected 4 elements");
    if (*field < 0) return true;  // other members are passed over
    Slot& slot = slots_[*field];
    slot.clear();
    slot.kind = kind;
    const bool wrong = *field == 2 ? kind != Slot::Bool : *field != 1 && kind != Slot::Text;
    if (wrong) slot.found = found();
    if (kind == Slot::Bool) slot.flag = flag_;
    if (kind == Slot::Text) {
      slot.size = text_->size();
      if (slot.size > text_limit(*field)) {
        slot.length = slot.size;
      } else if (out_ != nullptr) {
        slot.text = std::move(*text_);  // the counting pass needs only the size
      }
    }
    return judged_in_order(*field);
  }

  // The list form has no repeated members: each element is judged as it comes, as its
  // reader would.
  bool judged_in_order(int field) {
    if (!item_is_list_) return true;
    if (auto fault = slot_fault(field)) return refused(std::move(*fault));
    return true;
  }

  bool open(bool object) {
    if (++depth_ > json_depth::kLimit) return failed("could not parse snapshot response: recursion limit exceeded");
    if (skip_ > 0 || skipping_data_) {
      if (skip_ > 0) ++skip_;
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
      if (object) {
        data_depth_ = depth_;
        in_data_ = true;
        return invalid("map", "a sequence");
      }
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
      for (Slot& slot : slots_) slot.clear();
      return true;
    }
    if (!in_item_) {
      skip_ = 1;
      return true;
    }
    // A container as an item's value: any value is an external id; nothing else takes one.
    std::optional<int> field = -1;
    if (depth_ == item_depth_ + 1) field = member_here();
    if (!field) return refused("could not parse snapshot response: invalid length 5, expected 4 elements");
    skip_ = 1;
    if (*field >= 0) {
      Slot& slot = slots_[*field];
      slot.clear();
      slot.kind = Slot::Other;
      slot.found = object ? "map" : "sequence";
      return judged_in_order(*field);
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (skipping_data_) {
      if (depth_ + 1 == data_depth_) {
        skipping_data_ = false;
        in_data_ = false;
      }
      return true;
    }
    if (in_item_ && depth_ + 1 == item_depth_) {
      in_item_ = false;
      return item_closed();
    }
    if (in_data_ && depth_ + 1 == data_depth_) in_data_ = false;
    return true;
  }

  // The first member of the wrong type, in the order a parsed value's keys come (by name),
  // or in the list form's order.
  std::optional<std::string> member_fault() const {
    static constexpr int kByName[4] = {2, 1, 0, 3};
    for (int field : kByName) {
      if (auto fault = slot_fault(field)) return fault;
    }
    return std::nullopt;
  }

  std::optional<std::string> slot_fault(int field) const {
    const Slot& slot = slots_[field];
    if (slot.kind == Slot::Absent || field == 1) return std::nullopt;
    if (field == 2 && slot.kind != Slot::Bool) {
      return fmt::format("could not parse snapshot response: invalid type: {}, expected a boolean", slot.found);
    }
    if (field != 2 && slot.kind != Slot::Text) {
      return fmt::format("could not parse snapshot response: invalid type: {}, expected a string", slot.found);
    }
    if (field != 2 && slot.length > 0) {
      return fmt::format("could not parse snapshot response: a text of {} bytes where at most {} are read", slot.length,
                         text_limit(field));
    }
    return std::nullopt;
  }

  bool item_closed() {
    if (auto fault = member_fault()) return refused(std::move(*fault));
    const bool marker = slots_[2].kind == Slot::Bool && slots_[2].flag;
    const bool has_path = slots_[3].kind == Slot::Text;
    const bool has_identifier =
        form_ == SnapshotBodyForm::Identifiers && !marker && slots_[0].kind == Slot::Text && slots_[0].size > 0;
    const bool is_file = form_ == SnapshotBodyForm::Identifiers ? !marker : slots_[1].kind != Slot::Absent && !marker;
    // A file nothing names and no folder of the tree: nothing a caller can use.
    if (!has_path && (form_ == SnapshotBodyForm::Identifiers ? !has_identifier : !is_file)) return true;
    // An honest answer spends some bytes on each entry; one that lists more than its size
    // holds is not read further, whatever it claims.
    if (count_ >= max_entries_) {
      return failed(fmt::format(
          "could not parse snapshot response: more items than an answer of {} bytes can hold; refusing to read it",
          body_bytes_));
    }
    if (out_ != nullptr) {
      SnapshotEntry& entry = out_->emplace_back();
      if (has_identifier) entry.identifier = std::move(slots_[0].text);
      if (has_path) entry.relative_path = std::move(slots_[3].text);
      entry.is_file = is_file;
    }
    ++count_;
    return true;
  }

  SnapshotBodyForm form_;
  std::size_t body_bytes_;
  std::size_t max_entries_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // > 0 while inside a value that is not read
  bool skipping_data_ = false;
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
  Slot slots_[4];
  bool flag_ = false;
  string_t* text_ = nullptr;
  std::vector<SnapshotEntry>* out_;
  std::size_t count_ = 0;
  std::string data_error_;
  std::string error_;
};

Result<std::size_t> read_snapshot_pass(std::string_view body, SnapshotBodyForm form, std::vector<SnapshotEntry>* out) {
  SnapshotReader reader(form, body.size(), out);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(fmt::format("could not parse API response: {}", std::string_view(e.what()).substr(0, 512)));
  }
  return reader.finish(parsed);
}

}  // namespace

Result<std::vector<SnapshotEntry>> read_snapshot_entries(std::string_view body, SnapshotBodyForm form) {
  // A byte order mark is not JSON white space, whatever the parser would forgive.
  if (body.starts_with("\xEF\xBB\xBF"))
    return fail(std::string("could not parse API response: expected value at line 1 column 1"));
  // Counted first, then read into a vector of that size.
  auto count = read_snapshot_pass(body, form, nullptr);
  if (!count) return fail(std::move(count.error()));
  std::vector<SnapshotEntry> entries;
  entries.reserve(*count);
  auto read = read_snapshot_pass(body, form, &entries);
  if (!read) return fail(std::move(read.error()));
  return entries;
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
