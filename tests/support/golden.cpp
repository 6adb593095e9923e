/*
 * Compares a text byte for byte with a golden file in the source tree and, on a mismatch, saves
 * the actual text to the test framework's temporary directory before it builds the failure
 * message. A golden file that cannot be opened is a failure too, even when the actual text is
 * empty.
 */
#include "support/golden.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

std::string goldenPath(const std::string& name) {
  return std::string(QUILLET_SOURCE_DIR) + "/tests/data/golden/" + name;
}

}  // namespace

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual) {
  std::ifstream in(goldenPath(name), std::ios::binary);
  std::ostringstream expected;
  if (in) expected << in.rdbuf();
  if (in && expected.str() == actual) return ::testing::AssertionSuccess();

  const std::string written = ::testing::TempDir() + "golden-actual-" + name;
  std::ofstream(written, std::ios::binary) << actual;
  if (!in) {
    return ::testing::AssertionFailure()
           << "no golden file " << goldenPath(name) << "; the actual text is in " << written;
  }
  const std::string& want = expected.str();
  const size_t common = std::min(want.size(), actual.size());
  // Only the shorter length is compared. Golden "abc" against actual "abcd" gives 3, and substr(3)
  // of the golden is then a valid empty excerpt.
  const size_t at = static_cast<size_t>(
      std::mismatch(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(common),
                    actual.begin())
          .first -
      want.begin());
  return ::testing::AssertionFailure()
         << name << " differs from byte " << at << " on (golden " << want.size()
         << " bytes, actual " << actual.size() << "):\n  golden: " << want.substr(at, 80)
         << "\n  actual: " << actual.substr(at, 80) << "\nthe actual text is in " << written;
}
