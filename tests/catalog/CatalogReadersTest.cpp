// Long reads on the read-only connections beside the writing one, and the
// connections' waits for locks, on real catalog files.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogFixture.h"

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using Kind = Catalog::Kind;
using Order = Catalog::Order;

using CatalogReaders = CatalogFixture;

// A guard against a hang, not a measure of speed.
constexpr auto kHang = std::chrono::seconds(30);

// A write from another thread finishes while the frame stream is stopped in
// the middle of its rows, and the stream goes on over the snapshot it began
// with; the next read sees the write.
TEST_F(CatalogReaders, WritesGoOnWhileTheFrameStreamReads) {
  for (int n = 0; n < 3; ++n) {
    catalog.items().upsertItem({.volumeUUID = "v1",
                                .relativePath = "/f" + std::to_string(n) + ".jpg",
                                .kind = Kind::photo,
                                .mtime = 1,
                                .size = 1,
                                .frames = {{-1, {1.0f, 0.0f}}}});
  }
  std::vector<int64_t> streamed;
  std::future_status written = std::future_status::timeout;
  catalog.items().allFrameBlobs([&](int64_t, int64_t itemID, double, const void*, size_t) {
    streamed.push_back(itemID);
    if (streamed.size() != 1) return;
    auto write = std::async(std::launch::async, [&] {
      const int64_t id = catalog.items().upsertItem({.volumeUUID = "v1",
                                                     .relativePath = "/new.jpg",
                                                     .kind = Kind::photo,
                                                     .mtime = 2,
                                                     .size = 1,
                                                     .frames = {{-1, {0.0f, 1.0f}}}});
      catalog.trash().markTrashed({id - 1});
    });
    written = write.wait_for(kHang);
  });
  ASSERT_EQ(written, std::future_status::ready) << "the write waited for the read";
  EXPECT_EQ(streamed.size(), 3u) << "the snapshot the read began with";
  std::vector<int64_t> after;
  catalog.items().allFrameBlobs([&](int64_t, int64_t itemID, double, const void*, size_t) { after.push_back(itemID); });
  EXPECT_EQ(after.size(), 3u) << "one added, one trashed";
  EXPECT_EQ(catalog.items().frameCount(), 4);
}

// Inside a transaction the listings read on the writing connection, where
// the transaction's own rows are.
TEST_F(CatalogReaders, ATransactionReadsItsOwnWrites) {
  add({.path = "/before.jpg", .mtime = 1});
  A::transaction(catalog, [&] {
    addItemRow(catalog, {.volume = "v1", .path = "/inside.jpg", .name = "inside.jpg", .mtime = 2});
    EXPECT_EQ(pathsOf(catalog.reports().newestItems(std::nullopt, 10, std::nullopt, std::nullopt, Order::new_)),
              (std::vector<std::string>{"/inside.jpg", "/before.jpg"}));
  });
  // Outside it, the listing reads beside the writer and sees the commit.
  EXPECT_FALSE(A::readers(catalog).empty());
  EXPECT_EQ(pathsOf(catalog.reports().newestItems(std::nullopt, 10, std::nullopt, std::nullopt, Order::new_)),
            (std::vector<std::string>{"/inside.jpg", "/before.jpg"}));
}

// A write lock held for a moment by another connection is waited for, on the
// writing connection and on the pool's.
TEST_F(CatalogReaders, ALockHeldForAMomentIsWaitedFor) {
  add({.path = "/a.jpg"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(catalog.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE volumes SET name='held'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_NO_THROW(catalog.trash().setVolumeOffline("v1"));
  release.get();
  sqlite3_close(other);
  EXPECT_THAT(texts("SELECT name || ' ' || ifnull(mount_path, 'offline') FROM volumes"), ElementsAre("held offline"));
  EXPECT_EQ(catalog.reports().newestItems(std::nullopt, 10, std::nullopt, std::nullopt, Order::new_).size(), 1u);
}

}  // namespace
}  // namespace quorvin::test
