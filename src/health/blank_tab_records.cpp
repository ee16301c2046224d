// The blank-tab records: strict readers on the one-pass token reader (no JSON document in
// between) and the canonical compact writer.

#include "base/strict_json_helpers.h"
#include "base/text_escape.h"
#include "health/blank_tab.h"

namespace tessaran::health {
namespace {

using strict_json::Expected;
using strict_json::Field;
using strict_json::Reader;
using strict_json::Shape;
using strict_json::Status;
using strict_json::store;

// Turns the probe's JSON into typed records and writes such records back as compact JSON. Each
// reader pairs a table of keys with a callback that gets a key's position in that table and reads
// the value into the matching member, so table and callback have to change together. One Reader is
// handed down through the nested records and moves forward as values are taken; the first failure
// travels back up and the half-filled record is dropped. Writing mirrors this: one string is
// passed down, and a scoped writer per object adds braces and commas. Absent and null fall
// together for some fields and stay apart for others, and both halves must agree on which.
constexpr Field optional_field(std::string_view key) { return Field{key, {}, false}; }

// These three give every plain field the same form, a slot to fill and a Status to return, so that
// a field callback can return them directly.
Status read_u64(Reader& reader, std::uint64_t& slot) { return store(slot, reader.read_u64()); }
Status read_bool(Reader& reader, bool& slot) { return store(slot, reader.read_bool()); }
Status read_text(Reader& reader, std::string& slot) { return store(slot, reader.read_string()); }

// Optional: null reads as absent.
Status read_opt_u64(Reader& reader, std::optional<std::uint64_t>& slot) {
  // Two questions in one answer: the outer test is whether reading failed, the inner value whether
  // a null was there. Mixing them up would treat a fault as a missing value.
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    // Leaves the slot as it would be without the key, so `"age":null` and no "age" at all give the
    // same record and the same output.
    slot.reset();
    return {};
  }
  // Reached when the value is not null, with the reader still in front of it.
  return strict_json::assign(slot, reader.read_u64());
}
// Same three outcomes as for numbers: null clears the slot, a boolean fills it, a fault goes up.
Status read_opt_bool(Reader& reader, std::optional<bool>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return strict_json::assign(slot, reader.read_bool());
}
Status read_opt_text(Reader& reader, std::optional<std::string>& slot) {
  return strict_json::read_optional_string(reader, slot);
}

// Nullable: null is kept apart from absent.
template <class T, class ReadValue>
Status read_nullable(Reader& reader, Nullable<T>& slot, ReadValue read_value) {
  // Null has to be ruled out before `read_value` runs, since that callback knows only the plain
  // type.
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    // Fills the outer optional with an empty inner one, which means "present and null". Assigning
    // std::nullopt to the slot would clear the outer one instead, and the writer would then leave
    // the key out.
    slot.emplace(std::nullopt);
    return {};
  }
  auto value = read_value();
  if (!value) return propagate(value);
  // Both levels are filled now: the key was there and had a value.
  slot.emplace(std::move(*value));
  return {};
}

// A record that may be null: none then.
template <class T, class ReadRecord>
Expected<std::optional<T>> read_optional_record(Reader& reader, ReadRecord read_record) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  // A null is a success that carries no record; failures leave through the line above. Callers can
  // therefore tell "no record" from "bad record".
  if (*null) return std::optional<T>();
  auto record = read_record();
  if (!record) return propagate(record);
  return std::optional<T>(std::move(*record));
}

// Takes off the outer layer of a record's result: a failure is passed on, otherwise the optional
// is moved into the slot, empty when the JSON had null. It goes together with
// read_optional_record, whose return type it accepts.
template <class T>
Status store_record(std::optional<T>& slot, Expected<std::optional<T>> value) {
  if (!value) return propagate(value);
  slot = std::move(*value);
  return {};
}

// ---- the diagnostics' nested records

Expected<BlankTabProbeRuntime> read_runtime(Reader& reader) {
  // The position in this list is the number the callback receives: "desktopToken" is 0 and
  // "entryAssetHash" is 3. Inserting a key in the middle shifts all later cases. The static table
  // is built on the first call and reused.
  static const Shape shape{
      "struct BlankTabProbeRuntime",
      {{"desktopToken"}, {"engine"}, optional_field("desktopVersion"), optional_field("entryAssetHash")}};
  BlankTabProbeRuntime out;
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_bool(reader, out.desktopToken);
      case 1:
        return read_text(reader, out.engine);
      case 2:
        return read_opt_text(reader, out.desktopVersion);
      // `default` stands for the last key, 3. A key added at the end needs the present last one to
      // get a case of its own, or both would be read into the same member.
      default:
        return read_opt_text(reader, out.entryAssetHash);
    }
  });
  // Members read before the fault are lost with `out`, so a caller gets a whole record or none.
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabModulePreloadDiagnostics> read_module_preload(Reader& reader) {
  static const Shape shape{"struct BlankTabModulePreloadDiagnostics", {{"appendProbe"}, {"liveLinkCount"}}};
  BlankTabModulePreloadDiagnostics out;
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    // With two keys, every position other than 0 is "liveLinkCount".
    return field == 0 ? read_text(reader, out.appendProbe) : read_u64(reader, out.liveLinkCount);
  });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabResourceDiagnostics> read_resources(Reader& reader) {
  static const Shape shape{"struct BlankTabResourceDiagnostics",
                           {{"pendingStylesheetCount"}, {"unfinishedScriptCount"}, {"completedResourceCount"}}};
  BlankTabResourceDiagnostics out;
  // The members' addresses in the table's order, so the key's position picks the slot: position 1,
  // "unfinishedScriptCount", reads into the second pointer. A new key needs an entry in both
  // lists, or the index runs past this array.
  std::uint64_t* slots[] = {&out.pendingStylesheetCount, &out.unfinishedScriptCount, &out.completedResourceCount};
  auto ok = strict_json::read_struct(reader, shape,
                                     [&](std::size_t field) -> Status { return read_u64(reader, *slots[field]); });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabProbeBootMarkers> read_boot_markers(Reader& reader) {
  static const Shape shape{"struct BlankTabProbeBootMarkers", {{"dataLayer"}, {"posthog"}, {"vueApp"}, {"i18next"}}};
  BlankTabProbeBootMarkers out;
  // As with the counters, the order here must follow the table. All four are booleans, so two
  // swapped entries would compile and mix up the markers unnoticed.
  bool* slots[] = {&out.dataLayer, &out.posthog, &out.vueApp, &out.i18next};
  auto ok = strict_json::read_struct(reader, shape,
                                     [&](std::size_t field) -> Status { return read_bool(reader, *slots[field]); });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabProbeTiming> read_timing(Reader& reader) {
  static const Shape shape{"struct BlankTabProbeTiming",
                           {{"responseEnd"}, {"domInteractive"}, {"domContentLoaded"}, {"loadEventEnd"}}};
  BlankTabProbeTiming out;
  // The pointers refer to the local `out` and are used only while read_struct runs, before the
  // record is returned.
  std::uint64_t* slots[] = {&out.responseEnd, &out.domInteractive, &out.domContentLoaded, &out.loadEventEnd};
  auto ok = strict_json::read_struct(reader, shape,
                                     [&](std::size_t field) -> Status { return read_u64(reader, *slots[field]); });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabViewportDiagnostics> read_viewport(Reader& reader) {
  static const Shape shape{"struct BlankTabViewportDiagnostics", {{"width"}, {"height"}}};
  BlankTabViewportDiagnostics out;
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    // Both branches are members of the same type, so the conditional yields the member itself and
    // the value is read straight into it.
    return read_u64(reader, field == 0 ? out.width : out.height);
  });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabProbeDiagnostics> read_diagnostics_record(Reader& reader) {
  // The first five keys are required; the last three may be missing. Positions run from 0 for
  // "schema" to 7 for "viewport", which is the `default` below.
  static const Shape shape{"struct BlankTabProbeDiagnostics",
                           {{"schema"},
                            {"trigger"},
                            {"runtime"},
                            {"modulePreload"},
                            {"resources"},
                            optional_field("reached"),
                            optional_field("timing"),
                            optional_field("viewport")}};
  BlankTabProbeDiagnostics out;
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        // The one 8-bit member, with room for 0 to 255; it needs its own call because the shared
        // helper fills 64-bit slots.
        return store(out.schema, reader.read_u8());
      case 1:
        return read_text(reader, out.trigger);
      case 2:
        // The nested reader goes on with the same Reader and takes one whole object from it.
        // Required records are read directly, without the step that turns null into "none".
        return store(out.runtime, read_runtime(reader));
      case 3:
        return store(out.modulePreload, read_module_preload(reader));
      case 4:
        return store(out.resources, read_resources(reader));
      case 5:
        // Null and a missing key both leave this empty. The lambda is called only once null has
        // been ruled out, so read_boot_markers can expect an object.
        return store_record(out.reached, read_optional_record<BlankTabProbeBootMarkers>(
                                             reader, [&] { return read_boot_markers(reader); }));
      case 6:
        return store_record(out.timing,
                            read_optional_record<BlankTabProbeTiming>(reader, [&] { return read_timing(reader); }));
      default:
        return store_record(out.viewport, read_optional_record<BlankTabViewportDiagnostics>(
                                              reader, [&] { return read_viewport(reader); }));
    }
  });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabErrorSummary> read_error_summary_record(Reader& reader) {
  static const Shape shape{
      "struct BlankTabErrorSummary",
      {{"resource"}, {"error"}, {"rejection"}, {"console"}, {"chunkLoadLike"}, {"dynamicImportLike"}}};
  BlankTabErrorSummary out;
  // Covers positions 0 to 3 only; the two booleans at 4 and 5 are handled separately because one
  // array cannot hold pointers to both types.
  std::uint64_t* counts[] = {&out.resource, &out.error, &out.rejection, &out.console};
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    // This test keeps the index inside the array, so it has to change with the number of counters.
    if (field < 4) return read_u64(reader, *counts[field]);
    return read_bool(reader, field == 4 ? out.chunkLoadLike : out.dynamicImportLike);
  });
  if (!ok) return propagate(ok);
  return out;
}

Expected<BlankTabHealthReport> read_health_report_record(Reader& reader) {
  // Fifteen keys, 0 to 14, the first three required. Whether an optional key keeps its null is not
  // visible in this table; the helper chosen in the switch decides it.
  static const Shape shape{"struct BlankTabHealthReport",
                           {{"nonce"},
                            {"ready"},
                            {"elements"},
                            optional_field("nodes"),
                            optional_field("painted"),
                            optional_field("fcp"),
                            optional_field("mounted"),
                            optional_field("booted"),
                            optional_field("appNodes"),
                            optional_field("appRendered"),
                            optional_field("loaded"),
                            optional_field("age"),
                            optional_field("visibility"),
                            optional_field("errorSummary"),
                            optional_field("diagnostics")}};
  BlankTabHealthReport out;
  // read_nullable takes a callable without arguments, so the reader is bound here once for the
  // number and the boolean fields.
  auto u64 = [&reader] { return reader.read_u64(); };
  auto boolean = [&reader] { return reader.read_bool(); };
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_u64(reader, out.nonce);
      case 1:
        return read_text(reader, out.ready);
      case 2:
        return read_u64(reader, out.elements);
      case 3:
        return read_opt_u64(reader, out.nodes);
      case 4:
        return read_opt_bool(reader, out.painted);
      case 5:
        // Read as nullable: `"fcp":null` comes out again as `"fcp":null`, while a null "age"
        // disappears from the output. The member's type, the helper here and the writer's method
        // have to match.
        return read_nullable(reader, out.fcp, u64);
      case 6:
        return read_opt_bool(reader, out.mounted);
      case 7:
        return read_opt_bool(reader, out.booted);
      case 8:
        return read_nullable(reader, out.appNodes, u64);
      case 9:
        return read_nullable(reader, out.appRendered, boolean);
      case 10:
        return read_nullable(reader, out.loaded, boolean);
      case 11:
        return read_opt_u64(reader, out.age);
      case 12:
        return read_opt_text(reader, out.visibility);
      case 13:
        // Goes through the reader declared in the header, which already accepts null, so no
        // further wrapping is needed.
        return store_record(out.errorSummary, read_blank_tab_error_summary(reader));
      default:
        return store_record(out.diagnostics, read_blank_tab_probe_diagnostics(reader));
    }
  });
  if (!ok) return propagate(ok);
  return out;
}

// ---- writing

void write_text(std::string& out, std::string_view text) {
  out += '"';
  // Escaping comes between the two quotes, so a quote or a control character inside the text
  // cannot end the string early.
  append_escaped(out, text, EscapeStyle::Json);
  out += '"';
}

// Members of one object, with the commas between them.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing one on destruction, so the
  // writer's scope is the object's extent. Copying is disabled, as a copy would write a second
  // closing brace.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the comma, the name and the colon, then returns the buffer for the value. Exactly one
  // value must be appended before the next key. Width 800 and height 600 come out as
  // `{"width":800`, then `,"height":600`, then the brace.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    write_text(out_, name);
    out_ += ':';
    return out_;
  }
  // Written as decimal digits in full, so the largest 64-bit value, 18446744073709551615, keeps
  // each of its digits.
  void u64(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void text(std::string_view name, std::string_view value) { write_text(key(name), value); }
  // An empty optional writes nothing at all, not even the key, and leaves `first_` alone, so no
  // stray comma appears.
  template <class T>
  void optional_u64(std::string_view name, const std::optional<T>& value) {
    if (value) u64(name, *value);
  }
  void optional_bool(std::string_view name, const std::optional<bool>& value) {
    if (value) boolean(name, *value);
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  // Three outcomes: nothing for an absent field, `null` for a present but empty one, otherwise the
  // number.
  void nullable_u64(std::string_view name, const Nullable<std::uint64_t>& value) {
    if (!value) return;
    // The first `*` opens the outer optional and is allowed only after the check above; the value
    // itself needs two.
    if (!*value) {
      key(name) += "null";
    } else {
      u64(name, **value);
    }
  }
  void nullable_bool(std::string_view name, const Nullable<bool>& value) {
    if (!value) return;
    if (!*value) {
      key(name) += "null";
    } else {
      boolean(name, **value);
    }
  }

 private:
  // Nested writers append to this same string, so the parent must not add a key while a child is
  // still open.
  std::string& out_;
  // Kept per writer: a nested object starts without a comma, and its parent still knows that it
  // has written a member.
  bool first_ = true;
};

// Appends one complete object and expects the caller to have written the key before it. The order
// of the calls is the order of the output.
void write_diagnostics(std::string& out, const BlankTabProbeDiagnostics& d) {
  ObjectWriter w(out);
  // Widened to the 64-bit parameter, so the small integer is printed as a number and not as a
  // character.
  w.u64("schema", d.schema);
  w.text("trigger", d.trigger);
  {
    // The surrounding block is what closes this object. Without it the writer would live to the
    // end of the function, and "modulePreload" would land inside "runtime".
    ObjectWriter runtime(w.key("runtime"));
    runtime.boolean("desktopToken", d.runtime.desktopToken);
    runtime.text("engine", d.runtime.engine);
    runtime.optional_text("desktopVersion", d.runtime.desktopVersion);
    runtime.optional_text("entryAssetHash", d.runtime.entryAssetHash);
  }
  {
    ObjectWriter preload(w.key("modulePreload"));
    preload.text("appendProbe", d.modulePreload.appendProbe);
    preload.u64("liveLinkCount", d.modulePreload.liveLinkCount);
  }
  {
    ObjectWriter resources(w.key("resources"));
    resources.u64("pendingStylesheetCount", d.resources.pendingStylesheetCount);
    resources.u64("unfinishedScriptCount", d.resources.unfinishedScriptCount);
    resources.u64("completedResourceCount", d.resources.completedResourceCount);
  }
  // An absent record leaves no key behind, which matches the reader, where null and a missing key
  // are the same. The `if` body also serves as the scope that ends the nested object.
  if (d.reached) {
    ObjectWriter reached(w.key("reached"));
    reached.boolean("dataLayer", d.reached->dataLayer);
    reached.boolean("posthog", d.reached->posthog);
    reached.boolean("vueApp", d.reached->vueApp);
    reached.boolean("i18next", d.reached->i18next);
  }
  if (d.timing) {
    ObjectWriter timing(w.key("timing"));
    timing.u64("responseEnd", d.timing->responseEnd);
    timing.u64("domInteractive", d.timing->domInteractive);
    timing.u64("domContentLoaded", d.timing->domContentLoaded);
    timing.u64("loadEventEnd", d.timing->loadEventEnd);
  }
  if (d.viewport) {
    ObjectWriter viewport(w.key("viewport"));
    viewport.u64("width", d.viewport->width);
    viewport.u64("height", d.viewport->height);
  }
}

// Uses the method that fits each member's type. With `painted` absent and `fcp` present but null,
// the text goes from "elements" straight to `"fcp":null`.
void write_report(std::string& out, const BlankTabHealthReport& r) {
  ObjectWriter w(out);
  w.u64("nonce", r.nonce);
  w.text("ready", r.ready);
  w.u64("elements", r.elements);
  w.optional_u64("nodes", r.nodes);
  w.optional_bool("painted", r.painted);
  w.nullable_u64("fcp", r.fcp);
  w.optional_bool("mounted", r.mounted);
  w.optional_bool("booted", r.booted);
  w.nullable_u64("appNodes", r.appNodes);
  w.nullable_bool("appRendered", r.appRendered);
  w.nullable_bool("loaded", r.loaded);
  w.optional_u64("age", r.age);
  w.optional_text("visibility", r.visibility);
  if (r.errorSummary) {
    // Ends with the `if` body, so its brace is in place before "diagnostics" is added to the
    // parent.
    ObjectWriter summary(w.key("errorSummary"));
    summary.u64("resource", r.errorSummary->resource);
    summary.u64("error", r.errorSummary->error);
    summary.u64("rejection", r.errorSummary->rejection);
    summary.u64("console", r.errorSummary->console);
    summary.boolean("chunkLoadLike", r.errorSummary->chunkLoadLike);
    summary.boolean("dynamicImportLike", r.errorSummary->dynamicImportLike);
  }
  // Only the key is written here; the called function opens and closes the object itself.
  if (r.diagnostics) write_diagnostics(w.key("diagnostics"), *r.diagnostics);
}

}  // namespace

// Adds the null case to the strict record reader, which on its own expects an object. The two
// functions below do the same for their records.
Expected<std::optional<BlankTabProbeDiagnostics>> read_blank_tab_probe_diagnostics(Reader& reader) {
  return read_optional_record<BlankTabProbeDiagnostics>(reader, [&] { return read_diagnostics_record(reader); });
}

Expected<std::optional<BlankTabErrorSummary>> read_blank_tab_error_summary(Reader& reader) {
  return read_optional_record<BlankTabErrorSummary>(reader, [&] { return read_error_summary_record(reader); });
}

Expected<std::optional<BlankTabHealthReport>> read_blank_tab_health_report(Reader& reader) {
  return read_optional_record<BlankTabHealthReport>(reader, [&] { return read_health_report_record(reader); });
}

Result<BlankTabReportContext> parse_blank_tab_context(std::string_view text) {
  // Nineteen keys, 0 to 18; only the two times at 10 and 11 and the report at 18 may be missing.
  // In the array form the position is all that identifies a value, so reordering this list changes
  // what such input means.
  static const Shape shape{"struct BlankTabReportContext",
                           {{"reason"},
                            {"probe_nonce"},
                            {"probe_ordinal"},
                            {"route_kind"},
                            {"residency"},
                            {"wake_confirmation"},
                            {"answered"},
                            {"probe_outcome"},
                            {"product_ready_seen"},
                            {"load_in_flight"},
                            optional_field("ms_since_load_event"),
                            optional_field("ms_since_load_started"),
                            {"strip_tab_count"},
                            {"resident_webview_count"},
                            {"page_loads_in_flight"},
                            {"resident_dynamic_limit"},
                            {"preload_enabled"},
                            {"retry_rung"},
                            optional_field("report")}};
  // The one reader for the whole text; all nested functions advance this same object.
  Reader reader = Reader::from_text(text);
  BlankTabReportContext out;
  auto ok = strict_json::read_struct(reader, shape, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_text(reader, out.reason);
      case 1:
        return read_u64(reader, out.probe_nonce);
      case 2:
        return read_u64(reader, out.probe_ordinal);
      case 3:
        return read_text(reader, out.route_kind);
      case 4:
        return read_text(reader, out.residency);
      case 5:
        return read_bool(reader, out.wake_confirmation);
      case 6:
        return read_bool(reader, out.answered);
      case 7:
        return read_text(reader, out.probe_outcome);
      case 8:
        return read_bool(reader, out.product_ready_seen);
      case 9:
        return read_bool(reader, out.load_in_flight);
      case 10:
        // Null counts as unknown here and is not kept: the key is left out when the context is
        // written again.
        return read_opt_u64(reader, out.ms_since_load_event);
      case 11:
        return read_opt_u64(reader, out.ms_since_load_started);
      case 12:
        return read_u64(reader, out.strip_tab_count);
      case 13:
        return read_u64(reader, out.resident_webview_count);
      case 14:
        return read_u64(reader, out.page_loads_in_flight);
      case 15:
        return read_u64(reader, out.resident_dynamic_limit);
      case 16:
        return read_bool(reader, out.preload_enabled);
      case 17:
        return read_u64(reader, out.retry_rung);
      default:
        // Position 18, the report. A missing key leaves `out.report` empty just as null does.
        return store_record(out.report, read_blank_tab_health_report(reader));
    }
  });
  // The nested readers stop after their own object, whereas this function answers for the text as
  // a whole. It therefore hands over the reader together with the outcome and the record, and the
  // result is either the finished context or a fault.
  return strict_json::finish_read(reader, std::move(ok), std::move(out));
}

std::string blank_tab_context_json(const BlankTabReportContext& c) {
  std::string out;
  // A starting capacity to save early reallocations, not a limit; longer contexts still grow the
  // string.
  out.reserve(512);
  {
    // The inner block ends this writer before the return, because the final brace is appended by
    // its destructor and has to be in `out` by then.
    ObjectWriter w(out);
    w.text("reason", c.reason);
    w.u64("probe_nonce", c.probe_nonce);
    w.u64("probe_ordinal", c.probe_ordinal);
    w.text("route_kind", c.route_kind);
    w.text("residency", c.residency);
    w.boolean("wake_confirmation", c.wake_confirmation);
    w.boolean("answered", c.answered);
    w.text("probe_outcome", c.probe_outcome);
    w.boolean("product_ready_seen", c.product_ready_seen);
    w.boolean("load_in_flight", c.load_in_flight);
    // Left out when unknown, so the output can have fewer than nineteen keys and still be read
    // back: the table marks this key as optional.
    w.optional_u64("ms_since_load_event", c.ms_since_load_event);
    w.optional_u64("ms_since_load_started", c.ms_since_load_started);
    w.u64("strip_tab_count", c.strip_tab_count);
    w.u64("resident_webview_count", c.resident_webview_count);
    w.u64("page_loads_in_flight", c.page_loads_in_flight);
    w.u64("resident_dynamic_limit", c.resident_dynamic_limit);
    w.boolean("preload_enabled", c.preload_enabled);
    w.u64("retry_rung", c.retry_rung);
    if (c.report) {
      write_report(w.key("report"), *c.report);
    } else {
      // Unlike the two times above, the report keeps its key when there is none: a context without
      // a report ends in `"report":null}`. Input that lacked the key gets it here, so both
      // spellings lead to the same text.
      w.key("report") += "null";
    }
  }
  return out;
}

}  // namespace tessaran::health
