// The demo's closing verdict, from what its stand-ins printed: every value the camera
// showed must have reached Home Assistant as a pair, in order; a value shown in the
// last seconds is named apart rather than counted as lost.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/capture.h"

namespace {

struct Verdict {
  int status;
  std::string text;
};

Verdict Judge(const std::string& peersOutput) {
  ScopedTempDir dir;
  const std::string file = dir.path() + "/peers.out";
  std::ofstream(file) << peersOutput;
  const CommandResult r = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_SOURCE_DIR) +
                                     "/scripts/demo-verdict' '" + file + "' 2>&1");
  return {r.status, r.output};
}

std::string Post(const std::string& sensor, int state) {
  return "  POST /api/states/sensor.pulse_ox_" + sensor +
         " {\"attributes\":{\"unit\":\"x\"},\"state\":\"" + std::to_string(state) + "\"}\n";
}

std::string Pair(int spo2, int hr) { return Post("spo2", spo2) + Post("hr", hr); }

const std::string kShown =
    "demo: camera rtsp://demo:****@127.0.0.1:8554/cam, Home Assistant http://127.0.0.1:9\n"
    "demo: camera now shows SpO2 97, HR 64 (at 0.0 s)\n"
    "demo: camera now shows SpO2 95, HR 70 (at 8.0 s)\n"
    "demo: camera now shows SpO2 97, HR 64 (at 16.0 s)\n"
    "demo: camera now shows SpO2 91, HR 88 (at 24.0 s)\n"
    "demo: stopped at 30.0 s\n"
    "\n=== What Home Assistant received ===\n";

TEST(DemoVerdict, EveryValueShownReachedHomeAssistant) {
  const Verdict v =
      Judge(kShown + Pair(97, 64) + Pair(95, 70) +
            "  POST /api/services/notify/signal {\"message\":\"Monitoring started\"}\n" +
            Pair(97, 64) + Pair(91, 88) + Pair(91, 88));
  EXPECT_EQ(v.status, 0) << v.text;
  EXPECT_EQ(v.text, "✓ 4 of 4 values the camera showed reached Home Assistant\n");
}

TEST(DemoVerdict, SaysWhichValuesAreMissing) {
  const struct {
    const char* what;
    std::string posts;
    std::string verdict;
  } cases[] = {
      {"one never posted", Pair(97, 64) + Pair(97, 64) + Pair(91, 88),
       "✗ 3 of 4 values the camera showed reached Home Assistant; missing: SpO2 95 HR 70\n"},
      {"a repeated value needs a post of its own", Pair(97, 64) + Pair(95, 70) + Pair(91, 88),
       "✗ 3 of 4 values the camera showed reached Home Assistant; missing: SpO2 97 HR 64\n"},
      {"half a pair is no reading", Pair(97, 64) + Pair(95, 70) + Pair(97, 64) + Post("spo2", 91),
       "✗ 3 of 4 values the camera showed reached Home Assistant; missing: SpO2 91 HR 88\n"},
      {"a wrong number is no reading", Pair(97, 64) + Pair(95, 78) + Pair(97, 64) + Pair(91, 88),
       "✗ 3 of 4 values the camera showed reached Home Assistant; missing: SpO2 95 HR 70\n"},
      {"nothing received", "  (nothing)\n",
       "✗ 0 of 4 values the camera showed reached Home Assistant; missing: SpO2 97 HR 64, SpO2 95 "
       "HR 70, SpO2 97 HR 64, SpO2 91 HR 88\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = Judge(kShown + c.posts);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.text, c.verdict);
  }
}

TEST(DemoVerdict, AValueShownInTheLastSecondsIsNamedApart) {
  const std::string shown =
      "demo: camera now shows SpO2 97, HR 64 (at 0.0 s)\n"
      "demo: camera now shows SpO2 95, HR 70 (at 8.0 s)\n"
      "demo: stopped at 10.5 s\n"
      "\n=== What Home Assistant received ===\n";
  const Verdict v = Judge(shown + Pair(97, 64));
  EXPECT_EQ(v.status, 0) << v.text;
  EXPECT_EQ(v.text,
            "✓ 1 of 1 values the camera showed reached Home Assistant\n"
            "  (not counted: SpO2 95 HR 70, shown 2 s before the end)\n");
  const Verdict arrived = Judge(shown + Pair(97, 64) + Pair(95, 70));
  EXPECT_EQ(arrived.text,
            "✓ 1 of 1 values the camera showed reached Home Assistant\n"
            "  (not counted: SpO2 95 HR 70, shown 2 s before the end)\n")
      << "counted or not, a late value never turns the verdict";
  const Verdict none = Judge("demo: stopped at 3.0 s\n\n=== What Home Assistant received ===\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.text, "✗ 0 of 0 values the camera showed reached Home Assistant\n");
}

}  // namespace
