// Token buckets per address on a clock the test moves.
#include "projectserver/address_buckets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// How many of count requests at time now the address is allowed.
int Allowed(AddressBuckets& buckets, const std::string& address, double now, int count) {
  int allowed = 0;
  for (int i = 0; i < count; ++i) allowed += buckets.Take(address, now) ? 1 : 0;
  return allowed;
}

TEST(AddressBuckets, AnAddressGetsItsBurstAtOnceThenItsRate) {
  AddressBuckets buckets({60, 5});  // one a second, five at once
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 100, 8), 5);
  EXPECT_EQ(Allowed(buckets, "10.0.0.2", 100, 8), 5) << "each address has its own";
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 100.5, 3), 0) << "half a token";
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 101, 3), 1) << "refused requests took nothing";
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 104, 5), 3);
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 1000, 10), 5) << "never more than the burst";
  EXPECT_EQ(Allowed(buckets, "10.0.0.1", 999, 3), 0) << "a clock going back adds nothing";
}

TEST(AddressBuckets, ABurstOfZeroMeansNoLimitAndARateOfZeroNoRefill) {
  AddressBuckets unlimited({0, 0});
  EXPECT_EQ(Allowed(unlimited, "10.0.0.1", 0, 1000), 1000);
  EXPECT_EQ(unlimited.Size(), 0u);
  AddressBuckets once({0, 2});
  EXPECT_EQ(Allowed(once, "10.0.0.1", 0, 3), 2);
  EXPECT_EQ(Allowed(once, "10.0.0.1", 1e9, 3), 0);
}

TEST(AddressBuckets, AFloodOfAddressesKeepsTheTableBoundedAndTheBusyAddressTracked) {
  constexpr size_t kMost = 64;
  AddressBuckets buckets({60, 3}, kMost);
  // The busy address empties its bucket, then keeps asking while a flood
  // of new addresses, one a second, passes by.
  EXPECT_EQ(Allowed(buckets, "192.0.2.1", 0, 3), 3);
  int busyAllowed = 0;
  for (int i = 0; i < 10000; ++i) {
    const double now = i * 0.01;
    buckets.Take("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
    busyAllowed += buckets.Take("192.0.2.1", now) ? 1 : 0;
    ASSERT_LE(buckets.Size(), kMost);
  }
  // 100 s at one a second: the busy address kept its rate, never a fresh
  // burst on top of it.
  EXPECT_LE(busyAllowed, 101);
  EXPECT_GE(busyAllowed, 99);
}

TEST(AddressBuckets, AddressesWhoseBucketsRefilledAreForgottenFirst) {
  AddressBuckets buckets({60, 2}, 4);
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) buckets.Take(a, 0);
  EXPECT_EQ(Allowed(buckets, "10.0.0.4", 0, 3), 2);
  // At 1 s the first three have refilled; the fourth, emptied, has not.
  buckets.Take("10.0.0.5", 1);
  EXPECT_EQ(buckets.Size(), 2u);
  EXPECT_EQ(Allowed(buckets, "10.0.0.4", 1, 3), 1) << "still tracked: one token back";
}

// An address is far over its rate once it was refused about ten times in
// the last second; refused once, or a few times a second, it never is.
TEST(AddressBuckets, OnlyAnAddressRefusedOverAndOverIsFarOverItsRate) {
  struct Case {
    const char* what;
    int refusals;     // after an emptied bucket
    double interval;  // seconds between them
    bool farOver;     // after the last
  } cases[] = {
      {"refused once", 1, 0, false},
      {"refused nine times at once", 9, 0, false},
      {"refused ten times at once", 10, 0, true},
      {"refused ten times a second for five seconds", 50, 0.1, true},
      {"refused twice a second for a minute", 120, 0.5, false},
      {"refused five times a second for a minute", 300, 0.2, false},
      {"refused twenty times a second", 40, 0.05, true},
  };
  for (const Case& c : cases) {
    AddressBuckets buckets({0, 1});  // one token, never refilled
    ASSERT_TRUE(buckets.Take("10.0.0.1", 0));
    bool farOver = true;
    for (int i = 0; i < c.refusals; ++i) {
      EXPECT_FALSE(buckets.Take("10.0.0.1", 0.01 + i * c.interval, &farOver)) << c.what;
      if (i + 1 < c.refusals && !c.farOver) {
        EXPECT_FALSE(farOver) << c.what << " at " << i;
      }
    }
    EXPECT_EQ(farOver, c.farOver) << c.what;
  }
}

TEST(AddressBuckets, AnAddressFarOverItsRateIsNoLongerSoAfterAQuietSecond) {
  AddressBuckets buckets({60, 1});
  bool farOver = false;
  buckets.Take("10.0.0.1", 0);
  buckets.Take("10.0.0.2", 0);
  for (int i = 0; i < 20; ++i) buckets.Take("10.0.0.1", 0.5, &farOver);
  EXPECT_TRUE(farOver);
  EXPECT_FALSE(buckets.Take("10.0.0.2", 0.5, &farOver));
  EXPECT_FALSE(farOver) << "another address has a count of its own";
  EXPECT_TRUE(buckets.Take("10.0.0.1", 1.5, &farOver)) << "a token came back";
  EXPECT_FALSE(farOver) << "cleared when granted";
  EXPECT_FALSE(buckets.Take("10.0.0.1", 1.6, &farOver));
  EXPECT_FALSE(farOver) << "twenty refusals a second ago count for less than ten";
}

}  // namespace
