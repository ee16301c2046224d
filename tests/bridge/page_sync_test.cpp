// The Sync state product pages receive, from plain snapshots.

#include <gtest/gtest.h>

#include "bridge/page_sync.h"

namespace tessaran::bridge {
namespace {

// The links are listed out of order, f-b before f-a, so the sorted output expected below cannot
// come from simply copying them. They cover one syncing, one paused and one failing folder, and
// only f-b names a local path for a subfolder.
PageSyncSnapshot sample() {
  PageSyncSnapshot snapshot;
  snapshot.enabled = true;
  snapshot.links = {
      {"f-b", "/home/u/B", PageLinkHealth::Syncing, 3, false, true, {{"f-b1", "/home/u/B/one"}}},
      {"f-a", "/home/u/A", PageLinkHealth::Paused, 0, true, false, {}},
      {"f-gone", "/missing", PageLinkHealth::Issue, 1, false, false, {}},
  };
  // f-b2 has an owner but no path of its own, so it falls back to its root's path. The owner of
  // f-x1 is not among the links, so that entry must appear in neither result.
  snapshot.subtree_owners = {{"f-b1", "f-b"}, {"f-b2", "f-b"}, {"f-a1", "f-a"}, {"f-x1", "f-unknown"}};
  return snapshot;
}

TEST(PageSync, WatchedFoldersAndStateFollowTheLinks) {
  const auto snapshot = sample();
  auto exists = [](const std::string& path) { return path != "/missing"; };
  // The paused f-a takes its subfolder f-a1 out with it, while f-b brings in both f-b1 and f-b2.
  // f-gone is absent here but is still reported as an error in the state below.
  EXPECT_EQ(gather_page_sync_links(snapshot, exists), (std::vector<std::string>{"f-b", "f-b1", "f-b2"}));
  // The text is compared exactly, so key order and folder order are part of the contract.
  // Subfolders repeat their root's state and pending count: f-b1 and f-b2 both show 3.
  EXPECT_EQ(
      sync_state_json(gather_page_sync_folders(snapshot)),
      R"({"version":1,"enabled":true,"folders":[)"
      R"({"folderReference":"f-a","rootReference":"f-a","state":"paused","localPath":"/home/u/A","pending":0},)"
      R"({"folderReference":"f-a1","rootReference":"f-a","state":"paused","localPath":"/home/u/A","pending":0},)"
      R"({"folderReference":"f-b","rootReference":"f-b","state":"syncing","localPath":"/home/u/B","pending":3},)"
      R"({"folderReference":"f-b1","rootReference":"f-b","state":"syncing","localPath":"/home/u/B/one","pending":3},)"
      R"({"folderReference":"f-b2","rootReference":"f-b","state":"syncing","localPath":"/home/u/B","pending":3},)"
      R"({"folderReference":"f-gone","rootReference":"f-gone","state":"error","localPath":"/missing","pending":1}]})");
  // Turning off the one flag empties both results although the links are still in the snapshot.
  auto off = snapshot;
  off.enabled = false;
  EXPECT_TRUE(gather_page_sync_links(off, exists).empty());
  EXPECT_EQ(sync_state_json(gather_page_sync_folders(off)), R"({"version":1,"enabled":false,"folders":[]})");
}

}  // namespace
}  // namespace tessaran::bridge
