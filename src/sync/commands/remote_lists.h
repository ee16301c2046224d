#pragma once

// What the Sync pane reads of the product and of this computer: projects and folders,
// a project's tag vocabulary, the size of a selection, the size of a synced folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"
#include "product_api/product_api.h"
#include "sync/engine/engine.h"

namespace tessaran::sync {

struct ProjectTagDef {
  std::int64_t id = 0;
  std::string name;
  std::string normalized_name;
  std::string color;
  bool is_default = false;
  bool operator==(const ProjectTagDef&) const = default;
};

struct ProjectTagsVocabulary {
  std::vector<ProjectTagDef> statuses;
  std::vector<ProjectTagDef> tags;
  bool can_assign = false;
  bool can_create = false;
  bool can_manage_vocabulary = false;
  bool operator==(const ProjectTagsVocabulary&) const = default;
};

// An object (aliases such as normalizedName/normalized_name count as one field given
// twice) or a positional array; anything else is refused.
[[nodiscard]] Result<ProjectTagDef> read_project_tag_def(const nlohmann::json& value);
[[nodiscard]] Result<ProjectTagsVocabulary> read_project_tags_vocabulary(const nlohmann::json& value);
// The snake_case key first, then the camelCase one; only booleans count.
void apply_tag_permission_flags(ProjectTagsVocabulary& vocabulary, const nlohmann::json& object);
// The reply of "/projects/{}/tags" read by its list or record form; never fails.
ProjectTagsVocabulary decode_project_tags_reply(const nlohmann::json& reply);
nlohmann::ordered_json project_tags_vocabulary_json(const ProjectTagsVocabulary& vocabulary);

struct SnapshotCounts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
};
// Recursive: root files, files one level down, and the distinct first-level names.
// Flat: root files only.
SnapshotCounts count_snapshot_items(const std::vector<product_api::SnapshotEntry>& items, bool recursive);

struct SelectionEstimate {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  bool truncated = false;
  std::optional<std::uint64_t> bytes;
};
nlohmann::ordered_json selection_estimate_json(const SelectionEstimate& estimate);

// Files times the average size of finished downloads (20 or more with a size), or none.
std::optional<std::uint64_t> estimate_selection_bytes(SyncEngine& engine, std::uint64_t files);

// The command bodies; each blocks its thread for its requests.
[[nodiscard]] Result<nlohmann::json> list_remote_projects_for_sync(const framework::App& app);
[[nodiscard]] Result<nlohmann::json> list_remote_folders_for_sync(const framework::App& app,
                                                                  const std::string& project_reference);
[[nodiscard]] Result<ProjectTagsVocabulary> list_project_tags(const framework::App& app,
                                                              const std::string& project_reference);
[[nodiscard]] Result<SelectionEstimate> estimate_selection(const framework::App& app,
                                                           const std::vector<std::string>& recursive_references,
                                                           const std::vector<std::string>& flat_references);

}  // namespace tessaran::sync
