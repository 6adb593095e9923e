#include "common/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Format, AppliesPrintfConversions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s=%d", std::string("a"), 5), "a=5"},
      {Format("%.3f°", 0.3671), "0.367°"},
      {Format("100%%"), "100%"},
      {Format("%v", Error{"boom"}), "boom"},
      {Format("%v|%v", int64_t{-4}, std::string("x")), "-4|x"},
      {Format("#%-4d|%5dms|%3d", 7, 12, 1234), "#7   |   12ms|1234"},
      {Format("$%.4f", 0.0012345), "$0.0012"},
      {Format("%d", 2.9), "2"},
      {Format("X[%d-%d]", int64_t{50}, int64_t{700}), "X[50-700]"},
      {Format("%s", std::string(1000, 'z')), std::string(1000, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
