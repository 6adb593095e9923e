/*
 * Feeds small YAML texts to the configuration loader and compares either the decoded fields or the
 * reason for the failure. Most cases sit in one table that LoadConfig reads back from a file in a
 * temporary directory. Separate tests cover files that cannot be read, messages that must not
 * repeat the token, and the review group, which goes through ParseConfig without a file.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/capture.h"

namespace {

// ok decides which of the last two fields counts: errorPart is compared only for a failing case,
// want only for a passing one. Failing rows therefore leave want as {}.
struct ConfigCase {
  const char* name;
  const char* yaml;
  bool ok;
  const char* errorPart;  // a fragment of the reason when it fails
  Config want;
};

// Arguments left out keep their defaults, so a row names only what its YAML sets.
Config Want(std::string url, std::string haURL, std::string token, int64_t sample = 0,
            int64_t change = 0, int64_t drift = 0, std::string level = "", std::string file = "") {
  Config c;
  c.Camera.RTSPURL = std::move(url);
  c.HomeAssistant.URL = std::move(haURL);
  c.HomeAssistant.Token = std::move(token);
  // Filled by position, so the order must match the struct's members. The "full" row uses 2, 5 and
  // 3, all different, so that swapped fields would show.
  c.Processing = {sample, change, drift};
  c.Logging = {std::move(level), std::move(file)};
  return c;
}

// Rows pin choices that a YAML parser leaves open: a repeated key is an error instead of the last
// one winning, ~ and null count as not set, and fractions are cut toward zero, so 2.5 gives 2 and
// -2.5 gives -2, not -3. A token of 00123 stays text and keeps its leading zeros.
const ConfigCase kCases[] = {
    {"full",
     "camera:\n  rtsp_url: rtsp://u:p@cam:554/s\nhome_assistant:\n  url: http://ha:8123\n"
     "  token: abc\nprocessing:\n  sample_interval: 2\n  change_threshold_percent: 5\n"
     "  max_drift_seconds: 3\nlogging:\n  level: info\n  file: x.log\n",
     true, "", Want("rtsp://u:p@cam:554/s", "http://ha:8123", "abc", 2, 5, 3, "info", "x.log")},
    {"empty file", "", true, "", Want("", "", "")},
    {"only comments", "# nothing here\n  # at all\n", true, "", Want("", "", "")},
    {"unknown keys ignored", "extra: 1\ncamera:\n  rtsp_url: a\n  other: [1, 2]\n", true, "",
     Want("a", "", "")},
    {"null and empty values", "camera:\n  rtsp_url: ~\nhome_assistant:\n  url:\n  token: null\n"
     "processing:\n  sample_interval:\n",
     true, "", Want("", "", "")},
    {"number as token keeps its digits", "home_assistant:\n  token: 00123\n", true, "",
     Want("", "", "00123")},
    {"trailing slash kept", "home_assistant:\n  url: http://ha:8123/\n", true, "",
     Want("", "http://ha:8123/", "")},
    {"fraction truncated", "processing:\n  max_drift_seconds: 2.5\n  sample_interval: -2.5\n",
     true, "", Want("", "", "", -2, 0, 2)},
    {"empty group", "camera:\nlogging: ~\n", true, "", Want("", "", "")},
    {"word for integer", "processing:\n  sample_interval: often\n", false, "sample_interval",
     {}},
    {"bool for integer", "processing:\n  sample_interval: true\n", false, "sample_interval", {}},
    {"mapping for integer", "processing:\n  sample_interval: {a: 1}\n", false, "mapping", {}},
    {"list for integer", "processing:\n  sample_interval: [1]\n", false, "sequence", {}},
    {"mapping for text", "camera:\n  rtsp_url: {a: b}\n", false, "rtsp_url", {}},
    {"list for text", "home_assistant:\n  token: [a]\n", false, "token", {}},
    {"infinity for integer", "processing:\n  sample_interval: .inf\n", false, "sample_interval",
     {}},
    {"duplicate key in group", "home_assistant:\n  token: a\n  token: b\n", false,
     "already defined", {}},
    {"duplicate group", "camera:\n  rtsp_url: a\ncamera:\n  rtsp_url: b\n", false,
     "already defined", {}},
    {"malformed yaml", "camera: [unclosed\n", false, "", {}},
    {"double quote never closed", "home_assistant:\n  url: http://ha\n  token: \"abc\n", false,
     "line 3, column 10: a quoted value is never closed", {}},
    {"single quote never closed swallows the next line",
     "home_assistant:\n  url: 'http://ha\n  token: abc\n", false, "never closed", {}},
    {"closed quotes with escapes, doubled quotes, tags and a byte-order mark",
     "\xEF\xBB\xBF"
     "camera:\n  rtsp_url: \"rtsp://u:p\\\"q@h/\"\nhome_assistant:\n"
     "  url: 'it''s'\n  token: !!str \"x\"\n",
     true, "", Want("rtsp://u:p\"q@h/", "it's", "x")},
    {"group not a mapping", "camera: rtsp://x\n", false, "camera", {}},
    {"document not a mapping", "- a\n- b\n", false, "mapping", {}},
};

TEST(LoadConfig, DecodesTheFileFormat) {
  ScopedTempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile("config.yaml", c.yaml);
    auto got = LoadConfig("config.yaml");
    // ASSERT leaves the whole test at the first mismatch, because the code below reads either
    // error() or the value and would touch the wrong one.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (!c.ok) {
      // rfind with start position 0 can match only at the very front, so this is a starts-with
      // check.
      EXPECT_EQ(got.error().message.rfind("failed to parse config file: ", 0), 0u)
          << got.error().message;
      EXPECT_NE(got.error().message.find(c.errorPart), std::string::npos) << got.error().message;
      continue;
    }
    EXPECT_EQ(got->Camera.RTSPURL, c.want.Camera.RTSPURL);
    EXPECT_EQ(got->HomeAssistant.URL, c.want.HomeAssistant.URL);
    EXPECT_EQ(got->HomeAssistant.Token, c.want.HomeAssistant.Token);
    EXPECT_EQ(got->Processing.SampleInterval, c.want.Processing.SampleInterval);
    EXPECT_EQ(got->Processing.ChangeThresholdPercent, c.want.Processing.ChangeThresholdPercent);
    EXPECT_EQ(got->Processing.MaxDriftSeconds, c.want.Processing.MaxDriftSeconds);
    EXPECT_EQ(got->Logging.Level, c.want.Logging.Level);
    EXPECT_EQ(got->Logging.File, c.want.Logging.File);
  }
}

TEST(LoadConfig, ReadFailuresNameTheOperatingSystemReason) {
  ScopedTempDir dir;
  // Nothing has been written yet, so config.yaml does not exist in the fresh directory.
  auto missing = LoadConfig("config.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to read config file: open config.yaml: No such file or directory");

  ::mkdir("adir", 0755);
  // On Linux a directory can be opened for reading and fails only when it is read, so this reaches
  // a later step than the missing file. Only the prefix is compared, which leaves the system's
  // wording free.
  auto directory = LoadConfig("adir");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message.rfind("failed to read config file: ", 0), 0u);
}

TEST(LoadConfig, ParseErrorsDoNotEchoTheToken) {
  // The reason names the key that is wrong, not the secret next to it.
  ScopedTempDir dir;
  // Two different errors that both arise right at the secret: a repeated token key, and a quote
  // that is still open when the text ends.
  for (const char* yaml : {"home_assistant:\n  token: s3cr3t-token\n  token: s3cr3t-token\n",
                           "home_assistant:\n  token: \"s3cr3t-token\n"}) {
    WriteFile("config.yaml", yaml);
    auto got = LoadConfig("config.yaml");
    ASSERT_FALSE(got);
    // Searching for the first part of the token also catches a message that quotes it cut short.
    EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << got.error().message;
  }
}

TEST(LoadConfig, ReviewGroupDefaultsToEveryInterfaceWithoutPassword) {
  struct ReviewCase {
    const char* yaml;
    const char* listen;
    const char* password;
  };
  // A missing group, a group without content and a null listen all end at ":8085". Quoted text is
  // taken whole, so "pa ss:word" keeps its space and its colon.
  const ReviewCase cases[] = {
      {"", ":8085", ""},
      {"review:\n", ":8085", ""},
      {"review:\n  listen: ~\n", ":8085", ""},
      {"review:\n  listen: 127.0.0.1:8085\n", "127.0.0.1:8085", ""},
      {"review:\n  listen: \":9000\"\n  password: \"pa ss:word\"\n", ":9000", "pa ss:word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ParseConfig(c.yaml);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Review.Listen, c.listen);
    EXPECT_EQ(got->Review.Password, c.password);
  }
  // A list is refused where text is expected, and the message must give the group along with the
  // key.
  auto wrong = ParseConfig("review:\n  password: [a]\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("review.password"), std::string::npos);
}

}  // namespace
