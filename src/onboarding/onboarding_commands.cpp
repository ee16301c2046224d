/*
 * Answers the page's onboarding commands. Each handler decodes its arguments, looks up the managed
 * state and passes it to a body that gets the state, the folder and the event sender as
 * parameters, so the bodies need no running app. The bodies that change something share one
 * pattern: lock, copy the record, alter the copy, write the files, and only then replace the held
 * record. A copy that ends up unchanged is returned without a write.
 */
#include "onboarding/onboarding_commands.h"

#include <algorithm>

#include "base/log/log.h"
#include "framework/app.h"

namespace tessaran::onboarding {
namespace {

constexpr std::string_view kOnboardingTarget = "tessaran_desktop_lib::onboarding";

// Writes `next` and stores it while the caller holds the state's lock.
Result<void> persist_and_store(OnboardingRecord& held, const OnboardingRecord& next, const AppDataDir& folder) {
  // Asked for only when there is something to write, so a call that changes nothing succeeds even
  // if the folder cannot be determined.
  auto dir = folder();
  if (!dir) return fail(dir.error());
  // The held record serves as the previous state, from which the writer finds out which file
  // differs.
  if (auto written = persist_onboarding_files(*dir, held, next); !written) return written;
  // Comes last: after a failed write the memory still holds the old record, so repeating the
  // command tries the write again.
  held = next;
  return {};
}

// Defers the lookup to the moment of writing; the closure keeps its own copy of the app handle.
AppDataDir app_data_dir_of(const framework::App& app) {
  return [app] { return app.platform().system().app_data_dir(app.identifier()); };
}

// Takes each item as a string or as an object with one null value: "sync" and {"sync":null} mean
// the same. One bad element refuses the whole list, whereas loading the file drops unknown names.
// Repeated items pass here and are refused when the checklist is frozen.
Result<std::vector<ChecklistItem>> decode_items(const framework::Json& value) {
  if (!value.is_array()) return fail(framework::invalid_type_reason(value, "a sequence"));
  std::vector<ChecklistItem> items;
  for (const auto& element : value) {
    std::string name;
    if (element.is_string()) {
      name = element.get<std::string>();
    } else if (element.is_object() && element.size() == 1 && element.begin().value().is_null()) {
      name = element.begin().key();
    } else {
      return fail(framework::invalid_type_reason(element, "a string"));
    }
    auto item = checklist_item_from_str(name);
    if (!item) return fail(item.error());
    items.push_back(*item);
  }
  return items;
}

void get_onboarding_status(framework::Invoke& call) {
  const framework::App app = call.app();
  // Missing state is no error for this command: the page gets a default record. The commands that
  // change the record reject instead.
  call.resolve(onboarding_record_json(onboarding_status(app.try_state<OnboardingState>())));
}

void complete_onboarding(framework::Invoke& call) {
  const framework::App app = call.app();
  auto* state = app.try_state<OnboardingState>();
  if (state == nullptr) return call.reject(std::string(kOnboardingUnavailableText));
  auto record = complete_onboarding_now(*state, app_data_dir_of(app));
  if (!record) return call.reject(record.error());
  call.resolve(onboarding_record_json(*record));
}

void freeze_onboarding_checklist(framework::Invoke& call) {
  // Decoded before the state is looked up, so a bad argument is reported even when the state is
  // unavailable.
  auto items = call.arg_with<std::vector<ChecklistItem>>("items", decode_items);
  if (!items) return call.reject(items.error());
  const framework::App app = call.app();
  auto* state = app.try_state<OnboardingState>();
  if (state == nullptr) return call.reject(std::string(kOnboardingUnavailableText));
  auto frozen = freeze_onboarding_checklist_now(*state, *items, app_data_dir_of(app));
  if (!frozen) return call.reject(frozen.error());
  auto answer = onboarding_record_json(frozen->first);
  // False tells the page that its list was not taken and that the record carries the checklist
  // frozen earlier.
  answer["frozenNow"] = frozen->second;
  call.resolve(std::move(answer));
}

void set_onboarding_checklist_view(framework::Invoke& call) {
  // Either flag may be left out; an absent one keeps its held value.
  auto folded = call.optional_arg<bool>("folded");
  if (!folded) return call.reject(folded.error());
  auto dismissed = call.optional_arg<bool>("dismissed");
  if (!dismissed) return call.reject(dismissed.error());
  const framework::App app = call.app();
  auto* state = app.try_state<OnboardingState>();
  if (state == nullptr) return call.reject(std::string(kOnboardingUnavailableText));
  auto record = set_onboarding_checklist_view_now(*state, *folded, *dismissed, app_data_dir_of(app));
  if (!record) return call.reject(record.error());
  call.resolve(onboarding_record_json(*record));
}

void record_onboarding_progress(framework::Invoke& call) {
  auto item = call.arg_with<OnboardingProgressItem>("item", progress_item_from_value);
  if (!item) return call.reject(item.error());
  const framework::App app = call.app();
  // The result of the emit is dropped, so a page that cannot be reached does not fail the command.
  const EmitToMain emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    (void)app.emit_to("main", event, payload);
  };
  auto* state = app.try_state<OnboardingState>();
  // Starts as the failure, so a missing state ends in the same rejection as a failed save.
  Result<OnboardingProgress> progress = fail(std::string(kOnboardingUnavailableText));
  if (state != nullptr) {
    progress = record_onboarding_progress_now(*state, *item, app_data_dir_of(app), emit);
  } else {
    // The same payload the body would send, such as {"item":"import"}. The page can tick the item
    // live although the command is then rejected.
    emit(kOnboardingProgressEvent, {{"item", progress_item_name(*item)}});
    log::warn(kOnboardingTarget, "onboarding: could not save a first use, ticked live only: {}", progress.error());
  }
  if (!progress) return call.reject(progress.error());
  call.resolve(onboarding_progress_json(*progress));
}

void get_onboarding_heroes(framework::Invoke& call) {
  const framework::App app = call.app();
  call.resolve(onboarding_heroes_json(app.try_state<OnboardingHeroesState>()));
}

void prefetch_onboarding_heroes(framework::Invoke& call) {
  const framework::App app = call.app();
  if (auto* state = app.try_state<OnboardingHeroesState>()) (void)state->value.lock();
  call.resolve(nullptr);
}

}  // namespace

// Returns a copy, so the lock is released before the caller turns the record into JSON. A missing
// state or a failed lock gives the default record.
OnboardingRecord onboarding_status(OnboardingState* state) {
  if (state == nullptr) return {};
  auto held = state->value.lock();
  if (!held) return {};
  return **held;
}

Result<OnboardingRecord> complete_onboarding_now(OnboardingState& state, const AppDataDir& folder) {
  auto held = state.value.lock();
  if (!held) return fail(std::string(kOnboardingUnavailableText));
  OnboardingRecord next = **held;
  // Completing twice is a success that touches no file.
  if (next.completed) return next;
  next.completed = true;
  if (auto stored = persist_and_store(**held, next, folder); !stored) return fail(stored.error());
  return next;
}

Result<std::pair<OnboardingRecord, bool>> freeze_onboarding_checklist_now(OnboardingState& state,
                                                                          const std::vector<ChecklistItem>& items,
                                                                          const AppDataDir& folder) {
  auto held = state.value.lock();
  if (!held) return fail(std::string(kOnboardingUnavailableText));
  OnboardingRecord next = **held;
  // Compares each item with those after it: in sync, import, sync the first already finds its
  // twin. This runs before the check for an existing checklist, so a list with repeats is refused
  // even when nothing would be frozen. An empty list passes.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (std::find(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end(), items[i]) != items.end()) {
      return fail(std::string(kChecklistNotUniqueText));
    }
  }
  // The first frozen list wins; later calls get it back unchanged.
  if (next.checklist) return std::pair{next, false};
  next.checklist = FrozenChecklist{items, false, false};
  if (auto stored = persist_and_store(**held, next, folder); !stored) return fail(stored.error());
  return std::pair{next, true};
}

Result<OnboardingRecord> set_onboarding_checklist_view_now(OnboardingState& state, std::optional<bool> folded,
                                                           std::optional<bool> dismissed, const AppDataDir& folder) {
  auto held = state.value.lock();
  if (!held) return fail(std::string(kOnboardingUnavailableText));
  OnboardingRecord next = **held;
  // The flags live inside the checklist, so before it is frozen there is nothing to set and the
  // call succeeds without effect.
  if (!next.checklist) return next;
  if (folded) next.checklist->folded = *folded;
  if (dismissed) next.checklist->dismissed = *dismissed;
  // Setting a flag to the value it already has costs no write.
  if (next.checklist == (**held).checklist) return next;
  if (auto stored = persist_and_store(**held, next, folder); !stored) return fail(stored.error());
  return next;
}

Result<OnboardingProgress> record_onboarding_progress_now(OnboardingState& state, OnboardingProgressItem item,
                                                          const AppDataDir& folder, const EmitToMain& emit) {
  Result<OnboardingProgress> outcome = fail(std::string(kOnboardingUnavailableText));
  {
    // The lock lasts only for this block, so the event below is sent without it.
    auto held = state.value.lock();
    if (held) {
      OnboardingRecord next = **held;
      // Refers into the copy, not the held record; setting it changes nothing in memory until the
      // save has succeeded.
      bool& flag = item == OnboardingProgressItem::Import ? next.progress.import : next.progress.downloads;
      if (flag) {
        outcome = next.progress;
      } else {
        flag = true;
        if (auto stored = persist_and_store(**held, next, folder); stored) {
          outcome = next.progress;
        } else {
          outcome = fail(stored.error());
        }
      }
    }
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["item"] = progress_item_name(item);
  // Sent in each case: newly saved, already recorded or failed to save. The page's live tick
  // therefore does not depend on the disk.
  emit(kOnboardingProgressEvent, payload);
  if (!outcome) {
    log::warn(kOnboardingTarget, "onboarding: could not save a first use, ticked live only: {}", outcome.error());
  }
  return outcome;
}

nlohmann::ordered_json onboarding_heroes_json(OnboardingHeroesState* state) {
  // Copied under the lock, with the JSON built after its release. A missing state or a failed lock
  // leaves the map empty and gives {"heroes":{}}.
  std::map<std::string, OnboardingHero> heroes;
  if (state != nullptr) {
    if (auto held = state->value.lock()) heroes = (**held).heroes;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::object();
  for (const auto& [key, hero] : heroes) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["type"] = hero.kind == OnboardingHeroKind::Video ? "video" : "image";
    entry["url"] = hero.url;
    if (hero.poster_url) entry["posterUrl"] = *hero.poster_url;
    list[key] = std::move(entry);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["heroes"] = std::move(list);
  return out;
}

Result<void> add_onboarding_commands(framework::CommandTable& table) {
  using framework::RunOn;
  for (auto [name, handler] : {std::pair{"get_onboarding_status", &get_onboarding_status},
                               std::pair{"complete_onboarding", &complete_onboarding},
                               std::pair{"freeze_onboarding_checklist", &freeze_onboarding_checklist},
                               std::pair{"set_onboarding_checklist_view", &set_onboarding_checklist_view},
                               std::pair{"record_onboarding_progress", &record_onboarding_progress},
                               std::pair{"get_onboarding_heroes", &get_onboarding_heroes},
                               std::pair{"prefetch_onboarding_heroes", &prefetch_onboarding_heroes}}) {
    // Handlers run on the main thread, file writes included. The first name that cannot be added
    // ends the loop, and those added before it are not taken back here.
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  return {};
}

}  // namespace tessaran::onboarding
