/*
 * Checks seek_timeout_ms against a table of inputs, from an absent value through both int64_t
 * extremes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "kafka/consumer/control.h"

namespace {

using qavrel::kafka::consumer::seek_timeout_ms;

TEST(SeekTimeout, AbsentAndNegativeGiveTheDefaultAndLargeValuesTheCap) {
  struct Case {
    std::optional<int64_t> given;
    int64_t used;
  };
  // Zero is kept, not replaced by 1500; 300000 is the last value passed through, so 300001 gives
  // 300000.
  const Case cases[] = {
      {std::nullopt, 1500},
      {-5, 1500},
      {std::numeric_limits<int64_t>::min(), 1500},
      {0, 0},
      {1, 1},
      {299999, 299999},
      {300000, 300000},
      {300001, 300000},
      {1000000000000, 300000},
      {std::numeric_limits<int64_t>::max(), 300000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seek_timeout_ms(c.given), c.used) << (c.given ? std::to_string(*c.given) : "absent");
  }
}

}  // namespace
