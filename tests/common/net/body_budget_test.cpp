// The allowance that all request bodies in flight share.
#include "common/net/body_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumen::net {
namespace {

TEST(BodyBudget, BodiesFillItExactlyAndNotOneByteMore) {
  BodyBudget budget(100);
  BodyBudget::Lease first = budget.Open();
  BodyBudget::Lease second = budget.Open();
  EXPECT_TRUE(first.Grow(60));
  EXPECT_TRUE(second.Grow(40));  // exactly full
  EXPECT_EQ(budget.inUse(), 100u);
  EXPECT_FALSE(second.Grow(1));  // one byte past it
  EXPECT_EQ(second.held(), 40u);  // a refusal takes nothing
  first.Reset();
  EXPECT_EQ(budget.inUse(), 40u);
  EXPECT_TRUE(second.Grow(60));
  EXPECT_FALSE(BodyBudget(10).Open().Grow(11));  // a body larger than the whole budget
}

TEST(BodyBudget, ALeaseGivesItsShareBackOnceWhereverItEnds) {
  BodyBudget budget(100);
  {
    BodyBudget::Lease lease = budget.Open();
    ASSERT_TRUE(lease.Grow(30));
    BodyBudget::Lease moved(std::move(lease));
    EXPECT_EQ(budget.inUse(), 30u);
    BodyBudget::Lease assigned = budget.Open();
    ASSERT_TRUE(assigned.Grow(20));
    assigned = std::move(moved);  // the 20 it held go back, the 30 move in
    EXPECT_EQ(budget.inUse(), 30u);
    EXPECT_EQ(assigned.held(), 30u);
  }
  EXPECT_EQ(budget.inUse(), 0u);
  BodyBudget::Lease none;  // a lease of no budget holds nothing and takes nothing
  EXPECT_FALSE(none.Grow(1));
}

TEST(BodyBudget, ConcurrentBodiesTakeTheWholeTotalAndNeverMore) {
  BodyBudget budget(1000);
  std::vector<BodyBudget::Lease> leases;
  for (int t = 0; t < 8; ++t) leases.push_back(budget.Open());
  std::vector<std::thread> threads;
  for (auto& lease : leases) {
    threads.emplace_back([&lease] {
      for (int i = 0; i < 1000; ++i) (void)lease.Grow(1);
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t held = 0;
  for (const auto& lease : leases) held += lease.held();
  EXPECT_EQ(held, 1000u);  // 8000 asked for, exactly the total granted
  EXPECT_EQ(budget.inUse(), 1000u);
  leases.clear();
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace lumen::net
