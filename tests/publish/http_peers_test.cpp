// What Home Assistant or the vision service answers is outside text: whatever they
// send, the program keeps a bounded part of it, shows it on one line and never
// shows a secret or a piece of one.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "publish/homeassistant.h"
#include "reading/recognizer.h"
#include "support/canned_http_server.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/recog_test_util.h"

namespace {

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.hatoken-for-tests.5f0c2a9e7b";
const std::string kKey = "AIzaSyPEER-quillet-hostile-KEY-01234567";

// Peak resident memory in kB since the last reset.
long PeakResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Makes the current resident size the new peak.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string PercentEncoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

enum class Peer { HomeAssistantState, HomeAssistantNotify, Vision };

// One exchange with the peer at `url`; the error it ends in ("" on success).
std::string Exchange(Peer peer, const std::string& url) {
  Config config;
  config.HomeAssistant.URL = url;
  config.HomeAssistant.Token = kToken;
  Result<void> outcome;
  switch (peer) {
    case Peer::HomeAssistantState:
      outcome = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
      break;
    case Peer::HomeAssistantNotify:
      outcome = sendNotification(config, "Velmora", "Monitoring started");
      break;
    case Peer::Vision: {
      RecognizerSettings settings;
      settings.service.apiKey = kKey;
      settings.service.baseURL = url;
      FakeClock clock;
      DisplayRecognizer recognizer(settings, clock);
      auto value = recognizer.Recognize(recogtest::DigitCrop("97"), "SpO2");
      if (!value) return value.error().message;
      return "";
    }
  }
  return outcome ? "" : outcome.error().message;
}

const std::string kForged = "oops\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%  HR: 60 bpm\x1b[2J";
const std::string kForgedShown =
    "oops\\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%  HR: 60 bpm\\x1b[2J";
constexpr size_t k100MB = 100u << 20;

struct PeerCase {
  const char* name;
  Peer peer;
  CannedHttpServer::Answer answer;
  std::string error;
};

const PeerCase kCases[] = {
    {"forged line from Home Assistant",
     Peer::HomeAssistantState,
     {500, kForged, 0},
     "HTTP 500: " + kForgedShown},
    {"forged line from the vision service",
     Peer::Vision,
     {500, kForged, 0},
     "Gemini API error 500: " + kForgedShown},
    {"token echoed minus its last character",
     Peer::HomeAssistantState,
     {401, "bad token " + kToken.substr(0, kToken.size() - 1), 0},
     "HTTP 401: bad token ***"},
    {"token echoed in halves",
     Peer::HomeAssistantNotify,
     {400, "a=" + kToken.substr(0, 20) + " b=" + kToken.substr(20), 0},
     "HTTP 400: a=*** b=***"},
    {"token echoed percent-encoded",
     Peer::HomeAssistantNotify,
     {400, "t=" + PercentEncoded(kToken), 0},
     "HTTP 400: t=***"},
    {"key echoed minus its last character",
     Peer::Vision,
     {403, "key " + kKey.substr(0, kKey.size() - 1) + " denied", 0},
     "Gemini API error 403: key *** denied"},
    {"key echoed percent-encoded",
     Peer::Vision,
     {400, "k=" + PercentEncoded(kKey), 0},
     "Gemini API error 400: k=***"},
    {"100 MB refusal from Home Assistant",
     Peer::HomeAssistantState,
     {500, "", k100MB},
     "HTTP 500: " + std::string(kOutsideTextLogChars, 'a') + "…"},
    {"100 MB refusal from the vision service",
     Peer::Vision,
     {500, "", k100MB},
     "Gemini API error 500: " + std::string(kOutsideTextLogChars, 'a') + "…"},
    {"100 MB reading from the vision service",
     Peer::Vision,
     {200, "", k100MB},
     "failed to parse response: answer larger than 64 KB"},
    {"100 MB success from Home Assistant is not read",
     Peer::HomeAssistantState,
     {201, "", k100MB},
     ""},
};

TEST(HttpPeers, AnswersAreBoundedOneLineAndMasked) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = CannedHttpServer::Start(c.answer);
    ASSERT_TRUE(server);
    ResetPeakResident();
    const long before = PeakResidentKB();
    const std::string error = Exchange(c.peer, server->Url());
    const long grew = PeakResidentKB() - before;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(server->RequestCount(), 1);
    // The client stopped reading long before the end (the kernel's socket buffers
    // take some megabytes), and kept a few hundred kB at most.
    if (c.answer.size == k100MB) {
      EXPECT_LT(server->BodyBytesSent(), static_cast<int64_t>(k100MB / 4));
#ifndef __SANITIZE_ADDRESS__
      EXPECT_LT(grew, 4 * 1024) << "peak resident grew by " << grew << " kB";
#endif
    }
    if (error.empty()) continue;

    // A log line carrying it is one line, exactly these bytes after the time.
    StdoutCapture out;
    logMessage(LogTarget::Console, LogLevel::Warning, "  Failed to send notification: %v",
               Error{error});
    const std::string console = out.Finish();
    const size_t at = console.find("] ");
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.substr(at), "] W   Failed to send notification: " + error + "\n");
  }
}

}  // namespace
