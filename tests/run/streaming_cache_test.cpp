// The digit cache kept in recognition.cache_dir, through whole runs of the built
// program against a simulated camera, Home Assistant and the vision service on
// loopback: what one run learned spares the next run its paid calls, and runs
// killed at any moment leave a cache the next start reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "reading/cache_store.h"
#include "framesim.h"
#include "sim_reader.h"
#include "support/child_process.h"
#include "support/ha_standin.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

using namespace std::chrono_literals;

using Pair = std::pair<int, int>;  // SpO2, HR

// The camera, Home Assistant and the vision service, and the working directory the
// runs share.
struct Peers {
  TempDir dir;
  TestRtspServerOptions cameraOptions;
  std::unique_ptr<TestRtspServer> camera;
  hastandin::HomeAssistantStandIn ha;
  VisionStandin vision{"test-key", "gemini-2.0-flash-exp"};

  bool Start() {
    cameraOptions.h264 = false;
    cameraOptions.width = 1280;
    cameraOptions.height = 720;
    camera = TestRtspServer::Start(cameraOptions);
    if (!camera || !ha.start()) return false;
    // The service reads the crop it is sent, as the real one does.
    const int w = cameraOptions.width, h = cameraOptions.height;
    vision.SetReader([w, h](const std::string& label, const cv::Mat& image) {
      return ReadSimAnswer(image, label, w, h);
    });
    if (!vision.Start()) return false;
    WriteFile(dir.path + "/config.yaml", "camera:\n  rtsp_url: \"" + camera->Url() +
                                             "\"\nhome_assistant:\n  url: \"" + ha.url() +
                                             "\"\n  token: \"" + ha.token() +
                                             "\"\nrecognition:\n  cache_dir: learned\n");
    return true;
  }

  void Show(Pair p) {
    SimOptions sim;
    sim.width = cameraOptions.width;
    sim.height = cameraOptions.height;
    sim.spo2 = p.first;
    sim.hr = p.second;
    camera->SetFrame(RenderCameraFrame(sim));
  }

  ChildProcess Run() {
    return ChildProcess::Start(
        QUILLET_BINARY, {}, dir.path,
        {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(),
         "QUILLET_REVIEW_PORT=127.0.0.1:0"});
  }

  // Waits (at most 15 s) until Home Assistant holds `p`.
  bool Holds(Pair p) {
    for (int i = 0; i < 300; ++i) {
      if (ha.stateOf("sensor.pulse_ox_spo2") == std::to_string(p.first) &&
          ha.stateOf("sensor.pulse_ox_hr") == std::to_string(p.second)) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The number of entries the start line reports, or -1 without one.
int LoadedEntries(const std::string& out) {
  std::smatch m;
  static const std::regex line("💾 OCR cache loaded: (\\d+) entries from learned/digit_cache.db\n");
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : -1;
}

int StopAndWait(ChildProcess& child) {
  child.Signal(SIGTERM);
  return child.Wait(15s);
}

TEST(StreamingCache, ASecondRunOverTheSameValuesMakesNoPaidCall) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  const Pair shown[] = {{97, 72}, {95, 81}, {98, 64}};

  peers.Show(shown[0]);
  ChildProcess first = peers.Run();
  for (const Pair& p : shown) {
    peers.Show(p);
    ASSERT_TRUE(peers.Holds(p)) << first.Output();
  }
  ASSERT_TRUE(WIFEXITED(StopAndWait(first))) << first.Output();
  const std::string firstOut = first.Output();
  EXPECT_EQ(LoadedEntries(firstOut), 0) << firstOut;
  EXPECT_EQ(firstOut.find("🗑️  OCR cache cleared"), std::string::npos) << firstOut;
  const size_t paid = peers.vision.RequestCount();
  EXPECT_GE(paid, 6u);

  // The same values again, from the start: every crop is answered from what the
  // first run learned.
  peers.Show(shown[0]);
  ChildProcess second = peers.Run();
  for (const Pair& p : shown) {
    peers.Show(p);
    ASSERT_TRUE(peers.Holds(p)) << second.Output();
  }
  ASSERT_TRUE(WIFEXITED(StopAndWait(second))) << second.Output();
  const std::string secondOut = second.Output();
  EXPECT_EQ(LoadedEntries(secondOut), static_cast<int>(paid)) << secondOut;
  EXPECT_EQ(peers.vision.RequestCount(), paid) << secondOut;
  EXPECT_NE(secondOut.find("   API calls: 0\n"), std::string::npos) << secondOut;
}

TEST(StreamingCache, RunsKilledAtAnyMomentLeaveACacheTheNextStartReads) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  std::mt19937 rng(11);
  const Pair firstLearned{96, 70};
  for (int round = 0; round < 5; ++round) {
    // One pair is learned and posted; the run is killed while it learns another.
    const Pair learned = round == 0 ? firstLearned : Pair{90 + round, 100 + round};
    peers.Show(learned);
    ChildProcess run = peers.Run();
    ASSERT_TRUE(peers.Holds(learned)) << "round " << round << "\n" << run.Output();
    const size_t asked = peers.vision.RequestCount();
    peers.Show({80 + round, 120 + round});
    for (int i = 0; i < 400 && peers.vision.RequestCount() == asked; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    run.Signal(SIGKILL);
    const int status = run.Wait(10s);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << "\n" << run.Output();
    EXPECT_EQ(run.Output().find("set aside"), std::string::npos) << run.Output();
  }

  // A normal start reads the file whole and answers the first pair from it.
  peers.Show(firstLearned);
  const size_t asked = peers.vision.RequestCount();
  ChildProcess last = peers.Run();
  ASSERT_TRUE(peers.Holds(firstLearned)) << last.Output();
  ASSERT_TRUE(WIFEXITED(StopAndWait(last))) << last.Output();
  const std::string out = last.Output();
  EXPECT_GE(LoadedEntries(out), 10) << out;
  EXPECT_EQ(out.find("set aside"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  EXPECT_EQ(peers.vision.RequestCount(), asked) << out;
}

}  // namespace
