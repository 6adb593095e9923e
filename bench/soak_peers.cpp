// The soak night: the real quillet binary against the camera, Home Assistant, vision
// and broker stand-ins on loopback, with random faults at random times, for a given
// number of minutes; then what Home Assistant and the broker were shown, against
// what the camera showed. Run by bench/soak.sh, which sets up the working directory
// (on a small file system it can fill, when it may mount one).
//
//   quillet_soak_peers --quillet BIN --work DIR --minutes N [--fill-dir DIR] [--seed N]
//                      [--only KIND,KIND...]
//
// Faults, each kind on its own random schedule (none in the first 90 s and the last
// 60 s): the camera gone for 5-120 s, Home Assistant refusing connections for 10-120 s
// or restarted (down 5-20 s, then without the states it held), the broker killed for
// 5-60 s, the vision service answering 429 or 500 or hanging for 10-90 s, the disk
// full for 10-90 s (the file system of --fill-dir filled up, or else a file-size
// limit of 0 on the process), and a burst of review-page clients. The camera's
// values change every 2-30 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "framesim.h"
#include "sim_reader.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/ha_standin.h"
#include "support/mqtt_broker.h"
#include "support/raw_http.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

using Steady = std::chrono::steady_clock;

const char* const kUsage =
    "usage: quillet_soak_peers --quillet BIN --work DIR --minutes N [--fill-dir DIR] "
    "[--seed N] [--only KIND,KIND...]\n";

constexpr const char* kSpO2Entity = "sensor.pulse_ox_spo2";
constexpr const char* kHREntity = "sensor.pulse_ox_hr";
constexpr const char* kDeviceID = "pulse_ox";
// A posted value counts as right when the camera showed it within this long before
// the post: a reading is at most 60 s old before the sensors go unavailable, and a
// retry or a re-post carries the newest reading.
constexpr double kRightWindow = 120;
// The longest a sensor may show a value the camera no longer shows: 60 s without a
// reading before "unavailable", plus the posting and a frame interval.
constexpr double kStaleBound = 65;

struct Pair {
  int spo2 = 0, hr = 0;
  bool operator==(const Pair& o) const { return spo2 == o.spo2 && hr == o.hr; }
};

// What the camera showed from `from` to `to` (seconds since the start); no value
// while it was gone.
struct Shown {
  double from = 0, to = 1e18;
  std::optional<Pair> pair;
};

struct Fault {
  std::string kind;
  double from = 0, to = 0;
};

// One poll of Home Assistant's states.
struct Sample {
  double t = 0;
  bool haUp = true;
  std::optional<std::string> spo2, hr;
};

// A state as it reached a peer.
struct Posted {
  double t = 0;
  std::string what;  // entity, or "mqtt"
  std::string value;
};

struct ProcessFigures {
  double t = 0;
  long rssKB = 0;
  int fds = 0;
};

ProcessFigures FiguresOf(pid_t pid, double t) {
  ProcessFigures f;
  f.t = t;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKB = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// Watches the broker: every state message with the time it came, whatever
// restarts the broker goes through (libmosquitto reconnects on its own).
class BrokerWatch {
 public:
  BrokerWatch(int port, std::function<double()> now) : now_(std::move(now)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("soak-watch", true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "quillet/#", 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* w = static_cast<BrokerWatch*>(self);
      std::lock_guard lock(w->mu_);
      w->messages_.push_back({w->now_(), msg->topic,
                              std::string(static_cast<const char*>(msg->payload),
                                          static_cast<size_t>(msg->payloadlen))});
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~BrokerWatch() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  std::vector<Posted> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::function<double()> now_;
  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::vector<Posted> messages_;
};

// Seconds since the start as "00:12:05".
std::string Clock(double t) {
  char buf[32];
  const int s = static_cast<int>(t);
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// The local time of day, as quillet's log lines have it.
std::string WallClock() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class Soak {
 public:
  Soak(std::string quillet, std::string work, double minutes, std::string fillDir, unsigned seed,
       std::vector<std::string> only)
      : quillet_(std::move(quillet)),
        work_(std::move(work)),
        seconds_(minutes * 60),
        fillDir_(std::move(fillDir)),
        rng_(seed),
        seed_(seed),
        only_(std::move(only)) {}

  int Run();

 private:
  double Now() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  int UniformInt(int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng_); }

  bool StartPeers();
  bool StartCamera();
  void WriteConfig();
  void ShowNext(double t);
  void RenderFrame();
  void PollHomeAssistant(double t);
  void ScheduleFaults();
  void StartFault(const std::string& kind, double t);
  void EndFault(const std::string& kind, double t);
  void ReviewBurst();
  void FillDisk();
  void FreeDisk();
  void Report(int exitStatus);
  std::string ActiveFaultsAt(double t) const;

  const std::string quillet_, work_;
  const double seconds_;
  const std::string fillDir_;
  std::mt19937 rng_;
  const unsigned seed_;
  const std::vector<std::string> only_;  // the kinds of fault to cause; empty: all
  Steady::time_point start_ = Steady::now();

  TestRtspServerOptions cameraOptions_;
  std::unique_ptr<TestRtspServer> camera_;
  hastandin::HomeAssistantStandIn ha_;
  std::unique_ptr<VisionStandin> vision_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<BrokerWatch> watch_;
  ChildProcess child_;
  int reviewPort_ = 0;

  Pair current_{97, 72};
  bool cameraUp_ = true;
  double nextChange_ = 0;
  std::vector<Shown> shown_;
  std::vector<Sample> samples_;
  std::vector<Posted> posts_;
  size_t requestsSeen_ = 0;
  bool haUp_ = true;

  std::map<std::string, double> faultEnds_;  // active faults and when they end
  std::map<std::string, double> nextFault_;  // when each kind starts next
  std::vector<Fault> faults_;
  int fillFd_ = -1;
  bool fsizeLimited_ = false;
  rlimit savedFsize_{};
  std::vector<std::thread> burst_;
  std::atomic<int> burstAnswers_{0}, burstFailures_{0};

  std::vector<ProcessFigures> figures_;
};

bool Soak::StartCamera() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    camera_ = TestRtspServer::Start(cameraOptions_);
    if (camera_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool Soak::StartPeers() {
  cameraOptions_.width = 1280;
  cameraOptions_.height = 720;
  cameraOptions_.fps = 10;
  cameraOptions_.h264 = true;
  cameraOptions_.shared = true;
  cameraOptions_.user = "soak";
  cameraOptions_.password = "soak pass";
  if (!StartCamera()) return false;
  // A camera that comes back keeps its address.
  cameraOptions_.port = camera_->Port();
  std::string why;
  if (!ha_.start(&why)) {
    std::fprintf(stderr, "soak: Home Assistant stand-in: %s\n", why.c_str());
    return false;
  }
  vision_ = std::make_unique<VisionStandin>("soak-key", "gemini-2.0-flash-exp");
  const int w = cameraOptions_.width, h = cameraOptions_.height;
  vision_->SetReader([w, h](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, w, h);
  });
  vision_->SetRetryAdvice("20s");
  if (!vision_->Start()) return false;
  broker_ = std::make_unique<MqttBroker>();
  if (!broker_->ok()) {
    std::fprintf(stderr, "soak: mosquitto did not start\n");
    return false;
  }
  watch_ = std::make_unique<BrokerWatch>(broker_->port(), [this] { return Now(); });
  reviewPort_ = FreeLoopbackPort();
  return true;
}

void Soak::WriteConfig() {
  std::filesystem::create_directories(work_);
  std::ofstream c(work_ + "/config.yaml", std::ios::trunc);
  c << "camera:\n  rtsp_url: \"" << camera_->UrlWithCredentials("soak:soak%20pass") << "\"\n"
    << "home_assistant:\n  url: \"" << ha_.url() << "\"\n  token: \"" << ha_.token() << "\"\n"
    << "recognition:\n  cache_dir: \"" << work_ << "/cache\"\n"
    << "review:\n  listen: \"127.0.0.1:" << reviewPort_ << "\"\n"
    << "device_id: " << kDeviceID << "\n"
    << "mqtt:\n  host: 127.0.0.1\n  port: " << broker_->port() << "\n";
}

void Soak::ShowNext(double t) {
  Pair next;
  do {
    next.spo2 = UniformInt(85, 100);
    next.hr = UniformInt(45, 160);
  } while (next.spo2 == current_.spo2 || next.hr == current_.hr);
  current_ = next;
  nextChange_ = t + Uniform(2, 30);
  if (!cameraUp_) return;
  if (!shown_.empty()) shown_.back().to = t;
  shown_.push_back({t, 1e18, current_});
}

void Soak::RenderFrame() {
  if (!camera_ || !cameraUp_) return;
  SimOptions sim;
  sim.width = cameraOptions_.width;
  sim.height = cameraOptions_.height;
  sim.spo2 = current_.spo2;
  sim.hr = current_.hr;
  sim.noise = 2;
  camera_->SetFrame(RenderCameraFrame(sim));
}

void Soak::PollHomeAssistant(double t) {
  Sample s;
  s.t = t;
  s.haUp = haUp_;
  s.spo2 = ha_.stateOf(kSpO2Entity);
  s.hr = ha_.stateOf(kHREntity);
  samples_.push_back(s);
  if (ha_.requestCount() == requestsSeen_) return;
  const auto requests = ha_.requests();
  for (size_t i = requestsSeen_; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method != "POST" || r.target.rfind("/api/states/", 0) != 0) continue;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("state") || !body["state"].is_string()) continue;
    posts_.push_back({t, r.target.substr(std::strlen("/api/states/")), body["state"]});
  }
  requestsSeen_ = requests.size();
}

const char* const kKinds[] = {"camera_gone",   "ha_down",    "ha_restart",
                              "broker_killed", "vision_429", "vision_500",
                              "vision_hang",   "disk_full",  "review_burst"};

void Soak::ScheduleFaults() {
  const double spread = std::clamp((seconds_ - 150) / 2, 10.0, 240.0);
  for (const char* kind : kKinds) {
    if (only_.empty() || std::find(only_.begin(), only_.end(), kind) != only_.end()) {
      nextFault_[kind] = 90 + Uniform(0, spread);
    }
  }
}

void Soak::StartFault(const std::string& kind, double t) {
  double length = 0;
  if (kind == "camera_gone") {
    length = Uniform(5, 120);
    camera_->Stop();
    camera_.reset();
    cameraUp_ = false;
    if (!shown_.empty()) shown_.back().to = t;
    shown_.push_back({t, 1e18, std::nullopt});
  } else if (kind == "ha_down") {
    length = Uniform(10, 120);
    ha_.setMode(hastandin::Mode::Refused);
    haUp_ = false;
  } else if (kind == "ha_restart") {
    length = Uniform(5, 20);
    ha_.setMode(hastandin::Mode::Refused);
    haUp_ = false;
  } else if (kind == "broker_killed") {
    length = Uniform(5, 60);
    broker_->Stop(SIGKILL);
  } else if (kind == "vision_429") {
    length = Uniform(10, 90);
    vision_->SetMode(VisionStandin::Mode::TooManyRequests);
  } else if (kind == "vision_500") {
    length = Uniform(10, 90);
    vision_->SetMode(VisionStandin::Mode::ServerError);
  } else if (kind == "vision_hang") {
    length = Uniform(10, 90);
    vision_->SetSlowDelayMs(60000);
    vision_->SetMode(VisionStandin::Mode::Slow);
  } else if (kind == "disk_full") {
    length = Uniform(10, 90);
    FillDisk();
  } else if (kind == "review_burst") {
    length = 10;
    ReviewBurst();
  }
  // Every fault is over a minute before the end, so the end shows the settled state.
  const double end = std::min(t + length, seconds_ - 60);
  faultEnds_[kind] = end;
  faults_.push_back({kind, t, end});
  std::printf("soak: %s (%s) %s for %.1f s\n", Clock(t).c_str(), WallClock().c_str(), kind.c_str(),
              end - t);
  std::fflush(stdout);
}

void Soak::EndFault(const std::string& kind, double t) {
  if (kind == "camera_gone") {
    if (!StartCamera()) {
      std::fprintf(stderr, "soak: the camera could not come back\n");
      return;
    }
    cameraUp_ = true;
    shown_.back().to = t;
    shown_.push_back({t, 1e18, current_});
    RenderFrame();
  } else if (kind == "ha_down") {
    ha_.setMode(hastandin::Mode::Normal);
    haUp_ = true;
  } else if (kind == "ha_restart") {
    ha_.forgetStates();
    ha_.setMode(hastandin::Mode::Normal);
    haUp_ = true;
  } else if (kind == "broker_killed") {
    broker_->Restart();
  } else if (kind.rfind("vision_", 0) == 0) {
    vision_->SetMode(VisionStandin::Mode::Normal);
  } else if (kind == "disk_full") {
    FreeDisk();
  } else if (kind == "review_burst") {
    for (auto& th : burst_) th.join();
    burst_.clear();
  }
  faultEnds_.erase(kind);
  nextFault_[kind] = only_.empty() ? t + Uniform(60, 300) : t + Uniform(20, 60);
  std::printf("soak: %s (%s) %s over\n", Clock(t).c_str(), WallClock().c_str(), kind.c_str());
  std::fflush(stdout);
}

// Forty clients at once, each loading the page a few times and sending a
// correction the server must refuse, and ten more holding idle connections.
void Soak::ReviewBurst() {
  const int port = reviewPort_;
  for (int i = 0; i < 40; ++i) {
    burst_.emplace_back([this, port] {
      for (int k = 0; k < 5; ++k) {
        const std::string r = rawhttp::Get(port, "/review.html");
        (rawhttp::StatusOf(r) == 200 ? burstAnswers_ : burstFailures_)++;
      }
      const std::string r = rawhttp::Post(port, "/approve", R"({"frame":1,"display":"x"})",
                                          "Content-Type: application/json\r\n");
      (rawhttp::StatusOf(r) / 100 == 4 ? burstAnswers_ : burstFailures_)++;
    });
  }
  for (int i = 0; i < 10; ++i) {
    burst_.emplace_back([port] {
      rawhttp::Socket idle = rawhttp::ConnectTo(port);
      std::this_thread::sleep_for(std::chrono::seconds(8));
    });
  }
}

void Soak::FillDisk() {
  if (!fillDir_.empty()) {
    fillFd_ = ::open((fillDir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static const std::string chunk(1 << 20, 'x');
    while (fillFd_ >= 0 && ::write(fillFd_, chunk.data(), chunk.size()) > 0) {
    }
    // The last bytes too, so that not even a log line fits.
    static const std::string bytes(4096, 'x');
    while (fillFd_ >= 0 && ::write(fillFd_, bytes.data(), 1) > 0) {
    }
    return;
  }
  // No file system to fill: a file-size limit of 0 makes every write that would
  // grow a file fail as a full disk does.
  rlimit none{0, 0};
  if (::prlimit(child_.pid, RLIMIT_FSIZE, nullptr, &savedFsize_) == 0) {
    none.rlim_max = savedFsize_.rlim_max;
    fsizeLimited_ = ::prlimit(child_.pid, RLIMIT_FSIZE, &none, nullptr) == 0;
  }
}

void Soak::FreeDisk() {
  if (fillFd_ >= 0) {
    ::close(fillFd_);
    fillFd_ = -1;
    ::unlink((fillDir_ + "/filler").c_str());
  }
  if (fsizeLimited_) {
    ::prlimit(child_.pid, RLIMIT_FSIZE, &savedFsize_, nullptr);
    fsizeLimited_ = false;
  }
}

std::string Soak::ActiveFaultsAt(double t) const {
  std::string out;
  for (const auto& f : faults_) {
    if (f.from <= t && t < f.to + 15) out += (out.empty() ? "" : ", ") + f.kind;
  }
  return out.empty() ? "no fault" : out;
}

int Soak::Run() {
  if (!StartPeers()) return 1;
  WriteConfig();
  shown_.push_back({0, 1e18, current_});
  RenderFrame();
  start_ = Steady::now();
  // The variable would override review.listen; it is set to the same address.
  child_ =
      ChildProcess::Start(quillet_, {}, work_,
                          {"GEMINI_API_BASE_URL=" + vision_->BaseURL(), "GEMINI_API_KEY=soak-key",
                           "QUILLET_REVIEW_PORT=127.0.0.1:" + std::to_string(reviewPort_)});
  std::printf("soak: quillet pid %d in %s for %.0f min (seed %u)\n", child_.pid, work_.c_str(),
              seconds_ / 60, seed_);
  std::fflush(stdout);
  ScheduleFaults();
  nextChange_ = Uniform(2, 30);
  double nextFrame = 0, nextFigures = 0, nextPoll = 0;
  int exitStatus = -1;
  while (Now() < seconds_) {
    const double t = Now();
    if (t >= nextChange_) ShowNext(t);
    if (t >= nextFrame) {
      RenderFrame();
      nextFrame = t + 0.2;
    }
    if (t >= nextPoll) {
      PollHomeAssistant(t);
      nextPoll = t + 0.1;
    }
    if (t >= nextFigures) {
      figures_.push_back(FiguresOf(child_.pid, t));
      nextFigures = t + 10;
    }
    for (auto it = faultEnds_.begin(); it != faultEnds_.end();) {
      const std::string kind = it->first;
      const double end = it->second;
      ++it;
      if (t >= end) EndFault(kind, t);
    }
    for (auto& [kind, when] : nextFault_) {
      if (t >= when && !faultEnds_.count(kind) && t < seconds_ - 65) {
        StartFault(kind, t);
        when = 1e18;
      }
    }
    int status = 0;
    if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
      std::printf("soak: quillet ended by itself at %s (status %d)\n", Clock(t).c_str(), status);
      exitStatus = status;
      child_.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever is still wrong is put right, so that the end shows the settled state.
  for (const auto& [kind, end] : std::map<std::string, double>(faultEnds_)) EndFault(kind, Now());
  if (!shown_.empty()) shown_.back().to = Now();
  if (child_.pid > 0) {
    figures_.push_back(FiguresOf(child_.pid, Now()));
    child_.Signal(SIGINT);
    exitStatus = child_.Wait(std::chrono::seconds(30));
  }
  Report(exitStatus);
  return 0;
}

// The pair Home Assistant showed in a sample, when both states are numbers.
std::optional<Pair> NumericPair(const Sample& s) {
  if (!s.spo2 || !s.hr) return std::nullopt;
  char* end = nullptr;
  const long spo2 = std::strtol(s.spo2->c_str(), &end, 10);
  if (s.spo2->empty() || *end != '\0') return std::nullopt;
  const long hr = std::strtol(s.hr->c_str(), &end, 10);
  if (s.hr->empty() || *end != '\0') return std::nullopt;
  return Pair{static_cast<int>(spo2), static_cast<int>(hr)};
}

std::optional<Pair> ShownAt(const std::vector<Shown>& shown, double t) {
  for (const auto& s : shown) {
    if (s.from <= t && t < s.to) return s.pair;
  }
  return std::nullopt;
}

// Whether the camera showed `value` for `what` in [from, to].
bool ShownWithin(const std::vector<Shown>& shown, double from, double to,
                 const std::function<bool(const Pair&)>& match) {
  for (const auto& s : shown) {
    if (s.pair && s.to >= from && s.from <= to && match(*s.pair)) return true;
  }
  return false;
}

void Soak::Report(int exitStatus) {
  // Changes shown, and when each first stood whole in Home Assistant.
  int changes = 0, posted = 0, missedInFault = 0;
  double worst = 0, worstHealthy = 0, worstAt = 0;
  std::vector<double> latencies;
  for (size_t i = 1; i < shown_.size(); ++i) {
    const Shown& s = shown_[i];
    if (!s.pair || (shown_[i - 1].pair && *shown_[i - 1].pair == *s.pair)) continue;
    ++changes;
    std::optional<double> first;
    for (const auto& sample : samples_) {
      if (sample.t < s.from) continue;
      if (sample.t > s.to + 1) break;
      const auto p = NumericPair(sample);
      if (p && *p == *s.pair) {
        first = sample.t;
        break;
      }
    }
    if (!first) {
      ++missedInFault;
      continue;
    }
    ++posted;
    const double latency = *first - s.from;
    latencies.push_back(latency);
    if (latency > worst) {
      worst = latency;
      worstAt = s.from;
    }
    if (ActiveFaultsAt(s.from) == "no fault") worstHealthy = std::max(worstHealthy, latency);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];

  // Every value posted must be one the camera showed shortly before.
  int wrongRest = 0, wrongMqtt = 0, restPosts = 0, mqttStates = 0;
  std::vector<std::string> wrongLines;
  for (const auto& p : posts_) {
    if (p.value == "unavailable") continue;
    ++restPosts;
    const int v = std::atoi(p.value.c_str());
    const bool spo2 = p.what == kSpO2Entity;
    const bool right = ShownWithin(shown_, p.t - kRightWindow, p.t, [&](const Pair& pair) {
      return (spo2 ? pair.spo2 : pair.hr) == v && std::to_string(v) == p.value;
    });
    if (!right) {
      ++wrongRest;
      wrongLines.push_back(Clock(p.t) + " REST " + p.what + " = " + p.value);
    }
  }
  for (const auto& m : watch_->Messages()) {
    if (m.what != std::string("quillet/") + kDeviceID + "/state") continue;
    ++mqttStates;
    const auto j = nlohmann::json::parse(m.value, nullptr, false);
    bool right = false;
    if (j.is_object() && j.contains("spo2") && j.contains("hr") && j["spo2"].is_number_integer() &&
        j["hr"].is_number_integer()) {
      const Pair got{j["spo2"].get<int>(), j["hr"].get<int>()};
      // A broker back from a kill gets the last reading again, however old: its
      // availability says whether it is current. Only a pair never shown is wrong.
      right = ShownWithin(shown_, 0, m.t, [&](const Pair& pair) { return pair == got; });
    }
    if (!right) {
      ++wrongMqtt;
      wrongLines.push_back(Clock(m.t) + " MQTT state = " + m.value);
    }
  }

  // How long Home Assistant, while up, held numbers the camera no longer showed.
  struct Stretch {
    double from, to;
  };
  std::vector<Stretch> stale;
  std::optional<double> staleFrom;
  for (const auto& sample : samples_) {
    const auto held = NumericPair(sample);
    const auto showing = ShownAt(shown_, sample.t);
    const bool old = sample.haUp && held && !(showing && *showing == *held);
    if (old && !staleFrom) staleFrom = sample.t;
    if (!old && staleFrom) {
      stale.push_back({*staleFrom, sample.t});
      staleFrom.reset();
    }
  }
  if (staleFrom) stale.push_back({*staleFrom, samples_.back().t});
  Stretch longest{0, 0};
  for (const auto& s : stale) {
    if (s.to - s.from > longest.to - longest.from) longest = s;
  }

  // Process figures: at the first moment after two minutes with no fault in the 15 s
  // before it (a camera away takes its pipeline's memory and descriptors with it),
  // else the last before the first fault; and at the end, a minute after the last.
  ProcessFigures first = figures_.empty() ? ProcessFigures{} : figures_.front();
  bool settled = false;
  for (const auto& f : figures_) {
    if (f.t >= 120 && ActiveFaultsAt(f.t) == "no fault") {
      first = f;
      settled = true;
      break;
    }
  }
  for (const auto& f : figures_) {
    if (settled || faults_.empty() || f.t >= faults_.front().from) break;
    first = f;
  }
  const ProcessFigures last = figures_.empty() ? ProcessFigures{} : figures_.back();
  long peakRSS = 0;
  int peakFds = 0;
  for (const auto& f : figures_) {
    peakRSS = std::max(peakRSS, f.rssKB);
    peakFds = std::max(peakFds, f.fds);
  }
  uintmax_t logBytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(work_)) {
    if (e.path().filename().string().rfind("tindrel_", 0) == 0) logBytes += e.file_size();
  }
  std::error_code ec;
  const uintmax_t consoleBytes = std::filesystem::file_size(child_.outputPath, ec);
  const double hours = seconds_ / 3600;

  std::map<std::string, int> faultCounts;
  for (const auto& f : faults_) faultCounts[f.kind]++;
  std::printf("\n=== Soak: %.0f minutes, seed %u ===\n", seconds_ / 60, seed_);
  std::printf("faults:\n");
  for (const auto& [kind, n] : faultCounts) {
    double shortest = 1e9, longestFault = 0;
    for (const auto& f : faults_) {
      if (f.kind != kind) continue;
      shortest = std::min(shortest, f.to - f.from);
      longestFault = std::max(longestFault, f.to - f.from);
    }
    std::printf("  %-14s %2dx  %5.1f-%5.1f s\n", kind.c_str(), n, shortest, longestFault);
  }
  std::printf("  review burst: %d answers, %d failed requests\n", burstAnswers_.load(),
              burstFailures_.load());
  std::printf("changes shown:        %d\n", changes);
  std::printf("posted:               %d (%d not posted while shown: HA down or camera gone)\n",
              posted, missedInFault);
  std::printf("wrong:                %d (REST %d of %d posts, MQTT %d of %d states)\n",
              wrongRest + wrongMqtt, wrongRest, restPosts, wrongMqtt, mqttStates);
  for (size_t i = 0; i < wrongLines.size() && i < 10; ++i) {
    std::printf("  %s\n", wrongLines[i].c_str());
  }
  std::printf(
      "change->post:         median %.1f s, worst %.1f s at %s (%s), worst without a "
      "fault %.1f s\n",
      median, worst, Clock(worstAt).c_str(), ActiveFaultsAt(worstAt).c_str(), worstHealthy);
  std::printf("longest stale:        %.1f s at %s (%s); bound %.0f s: %s\n",
              longest.to - longest.from, Clock(longest.from).c_str(),
              ActiveFaultsAt(longest.from).c_str(), kStaleBound,
              longest.to - longest.from <= kStaleBound ? "held" : "EXCEEDED");
  int over20 = 0;
  for (const auto& s : stale) {
    if (s.to - s.from <= 20) continue;
    ++over20;
    std::printf("  stale %5.1f s from %s (%s)\n", s.to - s.from, Clock(s.from).c_str(),
                ActiveFaultsAt(s.from).c_str());
  }
  if (over20 == 0) std::printf("  no stale stretch over 20 s\n");
  auto change = [](double a, double b) { return a > 0 ? 100.0 * (b - a) / a : 0.0; };
  std::printf("RSS:                  %.1f MB at %s, %.1f MB at the end (%+.1f %%), peak %.1f MB\n",
              first.rssKB / 1024.0, Clock(first.t).c_str(), last.rssKB / 1024.0,
              change(static_cast<double>(first.rssKB), static_cast<double>(last.rssKB)),
              peakRSS / 1024.0);
  std::printf("open fds:             %d at %s, %d at the end (%+.1f %%), peak %d\n", first.fds,
              Clock(first.t).c_str(), last.fds,
              change(static_cast<double>(first.fds), static_cast<double>(last.fds)), peakFds);
  std::printf("log size:             %.1f KB (%.1f KB per hour); console %.1f KB\n",
              logBytes / 1024.0, logBytes / 1024.0 / hours, consoleBytes / 1024.0);
  std::printf("quillet exit status:  %d\n", exitStatus);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string quillet, work, fillDir;
  std::vector<std::string> only;
  double minutes = 0;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quillet") {
      quillet = v;
    } else if (a == "--work") {
      work = v;
    } else if (a == "--minutes") {
      minutes = std::atof(v.c_str());
    } else if (a == "--fill-dir") {
      fillDir = v;
    } else if (a == "--only") {
      for (size_t start = 0; start <= v.size();) {
        const size_t end = std::min(v.find(',', start), v.size());
        only.push_back(v.substr(start, end - start));
        start = end + 1;
      }
    } else if (a == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (quillet.empty() || work.empty() || minutes <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Soak soak(quillet, work, minutes, fillDir, seed, only);
  return soak.Run();
}
