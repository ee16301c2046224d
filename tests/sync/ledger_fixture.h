/*
 * Gives each test its own ledger file on disk, with helpers to run SQL on it. A derived SetUp has
 * to call this one first, because dir is ready at construction but ledger is null until then.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sync/ledger/ledger.h"
#include "temp_home.h"

namespace tessaran::sync::testing {

// A ledger opened for real in a temp application-data folder.
class LedgerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sync_ledger(slot, [this] { return Result<std::filesystem::path>(dir.path() / "app"); });
    ASSERT_TRUE(opened) << opened.error();
    ledger = *opened;
  }

  // Runs SQL straight on the ledger's connection (fixtures and triggers).
  void exec(const std::string& sql) {
    auto conn = sync_ledger_connection(*ledger);
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  }

  // A failed query marks the test as failed and returns -1, which no row count can equal.
  std::int64_t scalar(const std::string& sql) {
    auto conn = sync_ledger_connection(*ledger);
    auto value = sqlite::query_row<std::int64_t>(**conn, sql, {},
                                                 [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    EXPECT_TRUE(value) << value.error();
    return value ? *value : -1;
  }

  std::filesystem::path ledger_file() const { return dir.path() / "app" / std::string(kLedgerFileName); }

  tessaran::testing::TempDir dir;
  // Declared after dir and so destroyed before it, while the folder is still there. ledger points
  // to what was opened through this slot and must not outlive it.
  LedgerSlot slot;
  Ledger* ledger = nullptr;
};

}  // namespace tessaran::sync::testing
