// scripts/install in a throwaway root: what it puts where, with which modes, that
// systemd accepts the units it installed, a second monitor beside the first, an
// install again that keeps what was edited, and an uninstall that takes away what it
// put there but not the operator's edited settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/config.h"
#include "support/capture.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = QUILLET_SOURCE_DIR;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class Install : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.dir() / "root"; }

  CommandResult Run(const std::string& args) {
    return RunCommand("bash " + Quoted(kSource + "/scripts/install") + " --root " +
                      Quoted(root_.string()) + " --binary " + Quoted(QUILLET_BINARY) + " " + args +
                      " 2>&1");
  }
  fs::path At(const std::string& path) const { return root_ / path.substr(1); }

  // systemd-analyze verify inside the root: the unit's syntax, its dependencies and
  // that its ExecStart is an executable there. It needs systemd's own units in the
  // root; copied from this machine.
  CommandResult Verify(const std::string& unit) {
    const fs::path units = root_ / "usr/lib/systemd/system";
    if (!fs::exists(units)) {
      fs::create_directories(units.parent_path());
      fs::copy("/usr/lib/systemd/system", units,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    return RunCommand("systemd-analyze verify --root=" + Quoted(root_.string()) + " " + unit +
                      " 2>&1");
  }

  ScopedTempDir tmp_;
  fs::path root_;
};

TEST_F(Install, PutsTheProgramUnitsEnvironmentAndConfigInPlaceAndSystemdAcceptsThem) {
  const CommandResult r = Run("bed_1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Read(At("/usr/local/bin/quillet")), Read(QUILLET_BINARY));
  EXPECT_EQ(ModeOf(At("/usr/local/bin/quillet")), 0755u);
  for (const char* unit : {"quillet.service", "quillet@.service"}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(Read(At(std::string("/etc/systemd/system/") + unit)),
              Read(kSource + "/scripts/" + unit));
    EXPECT_EQ(ModeOf(At(std::string("/etc/systemd/system/") + unit)), 0644u);
  }
  // The key and the token live here: readable by the service's group only.
  EXPECT_EQ(ModeOf(At("/etc/quillet")), 0750u);
  const std::string env = Read(At("/etc/quillet/bed_1.env"));
  EXPECT_NE(env.find("\nGEMINI_API_KEY=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQUILLET_REVIEW_PORT=8085\n"), std::string::npos) << env;
  EXPECT_EQ(ModeOf(At("/etc/quillet/bed_1.env")), 0640u);
  EXPECT_EQ(ModeOf(At("/var/lib/quillet/bed_1")), 0750u);
  const fs::path config = At("/var/lib/quillet/bed_1/config.yaml");
  EXPECT_EQ(ModeOf(config), 0640u);
  const auto loaded = LoadConfig(config.string());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->DeviceID, "bed_1") << "the instance names the device";
  std::string example = Read(kSource + "/config.example.yaml");
  const size_t at = example.find("\ndevice_id: pulse_ox\n");
  ASSERT_NE(at, std::string::npos);
  example.replace(at, std::string("\ndevice_id: pulse_ox\n").size(), "\ndevice_id: bed_1\n");
  EXPECT_EQ(Read(config), example) << "otherwise the example as it is";
  EXPECT_NE(r.output.find("systemctl enable --now quillet@bed_1"), std::string::npos) << r.output;

  if (RunCommand("command -v systemd-analyze").status != 0 ||
      !fs::exists("/usr/lib/systemd/system/sysinit.target")) {
    GTEST_SKIP() << "no systemd-analyze or no systemd units on this machine";
  }
  for (const char* unit : {"quillet@bed_1.service", "quillet.service"}) {
    const CommandResult verified = Verify(unit);
    EXPECT_EQ(verified.status, 0) << unit << ": " << verified.output;
  }
}

TEST_F(Install, ASecondMonitorGetsTheNextPortAndAnInstallAgainKeepsWhatWasEdited) {
  ASSERT_EQ(Run("bed_1").status, 0);
  const CommandResult second = Run("bed_2");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(Read(At("/etc/quillet/bed_2.env")).find("\nQUILLET_REVIEW_PORT=8086\n"),
            std::string::npos);
  EXPECT_EQ(LoadConfig(At("/var/lib/quillet/bed_2/config.yaml").string())->DeviceID, "bed_2");

  std::ofstream(At("/var/lib/quillet/bed_1/config.yaml"), std::ios::app) << "# edited\n";
  std::ofstream(At("/etc/quillet/bed_1.env"), std::ios::app) << "GEMINI_API_KEY=k\n";
  const std::string config = Read(At("/var/lib/quillet/bed_1/config.yaml"));
  const std::string env = Read(At("/etc/quillet/bed_1.env"));
  const CommandResult again = Run("bed_1");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(Read(At("/var/lib/quillet/bed_1/config.yaml")), config);
  EXPECT_EQ(Read(At("/etc/quillet/bed_1.env")), env);
  EXPECT_NE(again.output.find("kept the existing /var/lib/quillet/bed_1/config.yaml"),
            std::string::npos)
      << again.output;

  for (const char* bad : {"Bed1", "bed__1", "../x", "a b"}) {
    EXPECT_EQ(Run(Quoted(bad)).status, 2) << bad;
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));
}

TEST_F(Install, UninstallTakesAwayWhatItPutThereAndKeepsEditedSettings) {
  ASSERT_EQ(Run("bed_1").status, 0);
  ASSERT_EQ(Run("bed_2").status, 0);
  // What the service wrote itself, and the operator's edit of one file.
  std::ofstream(At("/var/lib/quillet/bed_1/tindrel_20250101_000000.log")) << "a night\n";
  std::ofstream(At("/var/lib/quillet/bed_1/config.yaml"), std::ios::app) << "# my camera\n";

  const CommandResult two = Run("--uninstall bed_2");
  ASSERT_EQ(two.status, 0) << two.output;
  EXPECT_FALSE(fs::exists(At("/etc/quillet/bed_2.env")));
  EXPECT_FALSE(fs::exists(At("/var/lib/quillet/bed_2")));
  EXPECT_TRUE(fs::exists(At("/usr/local/bin/quillet"))) << "bed_1 still needs it";
  EXPECT_TRUE(fs::exists(At("/etc/systemd/system/quillet@.service")));

  const CommandResult one = Run("--uninstall bed_1");
  ASSERT_EQ(one.status, 0) << one.output;
  EXPECT_FALSE(fs::exists(At("/usr/local/bin/quillet")));
  EXPECT_FALSE(fs::exists(At("/etc/systemd/system/quillet.service")));
  EXPECT_FALSE(fs::exists(At("/etc/systemd/system/quillet@.service")));
  EXPECT_FALSE(fs::exists(At("/etc/quillet/bed_1.env"))) << "unchanged since the install";
  EXPECT_FALSE(fs::exists(At("/etc/quillet"))) << "nothing of it is left there";
  EXPECT_TRUE(fs::exists(At("/var/lib/quillet/bed_1/config.yaml")))
      << "edited: it is the operator's";
  EXPECT_NE(one.output.find("kept /var/lib/quillet/bed_1/config.yaml (changed since the install"),
            std::string::npos)
      << one.output;
  EXPECT_TRUE(fs::exists(At("/var/lib/quillet/bed_1/tindrel_20250101_000000.log")));
  EXPECT_TRUE(fs::exists(At("/usr/local/bin"))) << "directories of the system stay";

  if (RunCommand("command -v systemd-analyze").status == 0 &&
      fs::exists("/usr/lib/systemd/system/sysinit.target")) {
    fs::create_directories(At("/etc/systemd/system"));
    fs::copy_file(kSource + "/scripts/quillet@.service",
                  At("/etc/systemd/system/quillet@.service"));
    EXPECT_NE(Verify("quillet@bed_1.service").status, 0)
        << "without the program the unit fails verification: the check above means something";
  }
  EXPECT_EQ(Run("--uninstall bed_1").status, 0) << "a second uninstall finds nothing to do";
}

}  // namespace
