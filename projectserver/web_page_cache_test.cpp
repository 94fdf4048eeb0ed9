/*
 * Checks PageCache through its public calls. Pages kept for one snapshot are found only with that
 * same snapshot. A newer snapshot empties the cache, while an older one can neither find pages nor
 * replace them. Once kCachedPages is passed, the least recently asked page goes first, and the
 * byte bound counts keys as well as pages.
 */
#include "projectserver/web_page_cache.h"

#include <gtest/gtest.h>

namespace {

// Only builtAt is set, because the cache tells snapshots apart by pointer and orders them by
// builtAt.
std::shared_ptr<const WebSnapshot> Snapshot(int64_t builtAt) {
  auto s = std::make_shared<WebSnapshot>();
  s->builtAt = builtAt;
  return s;
}

TEST(PageCacheTest, KeepsPagesOfOneSnapshotUntilTheNext) {
  PageCache cache;
  const auto first = Snapshot(100), next = Snapshot(160);
  std::string page;
  EXPECT_FALSE(cache.Find(first, "/", &page));
  cache.Keep(first, "/", "overview 1");
  ASSERT_TRUE(cache.Find(first, "/", &page));
  EXPECT_EQ(page, "overview 1");
  EXPECT_FALSE(cache.Find(first, "/lab", &page));
  // A new snapshot: nothing rendered from the old one is served.
  EXPECT_FALSE(cache.Find(next, "/", &page));
  cache.Keep(next, "/", "overview 2");
  // A request that began before the refresh neither finds nor keeps its
  // page, nor throws the new one away.
  EXPECT_FALSE(cache.Find(first, "/", &page));
  cache.Keep(first, "/", "overview 1");
  ASSERT_TRUE(cache.Find(next, "/", &page));
  EXPECT_EQ(page, "overview 2");
}

TEST(PageCacheTest, TheLeastRecentlyAskedGoFirst) {
  PageCache cache;
  const auto s = Snapshot(100);
  // Fills the cache to exactly kCachedPages; "0" is kept first and so is the least recent until it
  // is found again.
  for (size_t i = 0; i < kCachedPages; ++i) cache.Keep(s, std::to_string(i), "page");
  std::string page;
  ASSERT_TRUE(cache.Find(s, "0", &page));  // now the most recently asked
  // The extra page puts the count one over the bound, so the back of the list, now "1", is
  // dropped.
  cache.Keep(s, "one more", "page");
  EXPECT_TRUE(cache.Find(s, "0", &page));
  EXPECT_FALSE(cache.Find(s, "1", &page)) << "the least recently asked is gone";
  EXPECT_TRUE(cache.Find(s, "2", &page));
  EXPECT_TRUE(cache.Find(s, "one more", &page));
}

TEST(PageCacheTest, ItsBytesAreBounded) {
  PageCache cache;
  const auto s = Snapshot(100);
  // kCachedBytes is 8,388,608, so each third is 2,796,202 bytes. Three of them and three one-byte
  // keys make 8,388,609, one byte over, so "a" is evicted.
  const std::string large(kCachedBytes / 3, 'x');
  for (const char* key : {"a", "b", "c"}) cache.Keep(s, key, large);
  std::string page;
  EXPECT_FALSE(cache.Find(s, "a", &page)) << "three thirds and the keys exceed the bound";
  EXPECT_TRUE(cache.Find(s, "b", &page));
  EXPECT_TRUE(cache.Find(s, "c", &page));
  // A 5-byte key plus a page the size of the whole bound fails Keep's size check before the cache
  // is touched.
  cache.Keep(s, "whole", std::string(kCachedBytes, 'x'));
  EXPECT_FALSE(cache.Find(s, "whole", &page)) << "a page larger than the bound is not kept";
  EXPECT_TRUE(cache.Find(s, "c", &page)) << "nor does it push the others out";
}

}  // namespace
