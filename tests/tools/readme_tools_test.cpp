// Every build/<program> the README tells a reader to run is made by the build, so a
// reader who built with scripts/build finds it there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(Readme, EveryProgramItRunsFromTheBuildIsBuilt) {
  std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  std::set<std::string> programs;
  const std::regex named(R"(\bbuild/([A-Za-z0-9_]+)\b)");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), named);
       it != std::sregex_iterator(); ++it) {
    programs.insert((*it)[1]);
  }
  EXPECT_TRUE(programs.count("framesim")) << "single-frame mode's frames come from it";
  const std::filesystem::path built = std::filesystem::path(QUILLET_BINARY).parent_path();
  for (const std::string& name : programs) {
    const std::filesystem::path program = built / name;
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program << " is named in the README";
  }
}

}  // namespace
