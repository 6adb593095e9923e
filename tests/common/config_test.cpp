#include "common/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>

#include "common/placeholders.h"
#include "support/capture.h"

namespace {

using namespace std::chrono_literals;

struct ConfigCase {
  const char* name;
  const char* yaml;
  bool ok;
  const char* errorPart;  // a fragment of the reason when it fails
  Config want;
};

Config Want(std::string url, std::string haURL, std::string token, int64_t sample = 0,
            int64_t change = 0, int64_t drift = 0, std::string level = "", std::string file = "") {
  Config c;
  c.Camera.RTSPURL = std::move(url);
  c.HomeAssistant.URL = std::move(haURL);
  c.HomeAssistant.Token = std::move(token);
  c.Processing = {sample, change, drift};
  c.Logging = {std::move(level), std::move(file)};
  return c;
}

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
    {"null and empty values",
     "camera:\n  rtsp_url: ~\nhome_assistant:\n  url:\n  token: null\n"
     "processing:\n  sample_interval:\n",
     true, "", Want("", "", "")},
    {"number as token keeps its digits", "home_assistant:\n  token: 00123\n", true, "",
     Want("", "", "00123")},
    {"trailing slash kept", "home_assistant:\n  url: http://ha:8123/\n", true, "",
     Want("", "http://ha:8123/", "")},
    {"fraction truncated", "processing:\n  max_drift_seconds: 2.5\n  sample_interval: -2.5\n", true,
     "", Want("", "", "", -2, 0, 2)},
    {"empty group", "camera:\nlogging: ~\n", true, "", Want("", "", "")},
    {"word for integer", "processing:\n  sample_interval: often\n", false, "sample_interval", {}},
    {"bool for integer", "processing:\n  sample_interval: true\n", false, "sample_interval", {}},
    {"mapping for integer", "processing:\n  sample_interval: {a: 1}\n", false, "mapping", {}},
    {"list for integer", "processing:\n  sample_interval: [1]\n", false, "sequence", {}},
    {"mapping for text", "camera:\n  rtsp_url: {a: b}\n", false, "rtsp_url", {}},
    {"list for text", "home_assistant:\n  token: [a]\n", false, "token", {}},
    {"infinity for integer",
     "processing:\n  sample_interval: .inf\n",
     false,
     "sample_interval",
     {}},
    {"duplicate key in group",
     "home_assistant:\n  token: a\n  token: b\n",
     false,
     "already defined",
     {}},
    {"duplicate group",
     "camera:\n  rtsp_url: a\ncamera:\n  rtsp_url: b\n",
     false,
     "already defined",
     {}},
    {"malformed yaml", "camera: [unclosed\n", false, "", {}},
    {"double quote never closed",
     "home_assistant:\n  url: http://ha\n  token: \"abc\n",
     false,
     "line 3, column 10: a quoted value is never closed",
     {}},
    {"single quote never closed swallows the next line",
     "home_assistant:\n  url: 'http://ha\n  token: abc\n",
     false,
     "never closed",
     {}},
    {"closed quotes with escapes, doubled quotes, tags and a byte-order mark",
     "\xEF\xBB\xBF"
     "camera:\n  rtsp_url: \"rtsp://u:p\\\"q@h/\"\nhome_assistant:\n"
     "  url: 'it''s'\n  token: !!str \"x\"\n",
     true, "", Want("rtsp://u:p\"q@h/", "it's", "x")},
    {"group not a mapping", "camera: rtsp://x\n", false, "camera", {}},
    {"document not a mapping", "- a\n- b\n", false, "mapping", {}},
};

TEST(ParseConfig, DecodesTheFileFormat) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.yaml);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (!c.ok) {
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

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "Billion laughs": each level names the one before it ten times.
std::string NestedAliases(int levels) {
  std::string yaml = "camera:\n  rtsp_url: rtsp://cam/s\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + Repeat(prev + ", ", 9) +
            prev + "]\n";
  }
  return yaml;
}

const std::string kCamera = "camera:\n  rtsp_url: rtsp://cam/s\n";

// Whole files through LoadConfig: the error as streaming mode prints it after
// "Error loading config: ", or success.
struct FileCase {
  const char* name;
  std::string content;
  std::string error;  // empty: loads
};

TEST(LoadConfig, RefusesHostileAndUselessFiles) {
  const FileCase cases[] = {
      {"an alias inside its own collection", "x: &a [*a]\n",
       "failed to parse config file: line 1, column 8: aliases are not supported"},
      {"nested aliases", NestedAliases(7),
       "failed to parse config file: line 4, column 10: aliases are not supported"},
      {"an alias to a plain value", kCamera + "home_assistant:\n  url: &u http://ha\n  token: *u\n",
       "failed to parse config file: line 5, column 10: aliases are not supported"},
      {"an anchor alone is harmless", "camera:\n  rtsp_url: &u rtsp://cam/s\n", ""},
      {"deep nesting", kCamera + "x: " + Repeat("[", 100000),
       "failed to parse config file: line 3, column 20: nested deeper than 32 levels"},
      {"32 levels are fine", kCamera + "x: " + Repeat("[", 31) + Repeat("]", 31) + "\n", ""},
      {"too many values", kCamera + "x: [" + Repeat("1, ", 20000) + "1]\n",
       "failed to parse config file: line 3, column 29984: more than 10000 values"},
      {"exactly 1 MB", kCamera + std::string((1 << 20) - kCamera.size() - 1, '#') + "\n", ""},
      {"one byte more", kCamera + std::string((1 << 20) - kCamera.size(), '#') + "\n",
       "failed to read config file: read config.yaml: larger than 1 MB"},
      {"empty", "", "config file sets neither camera.rtsp_url nor home_assistant.url"},
      {"only other keys",
       "camera:\n  rtsp_url: \"\"\nhome_assistant:\n  token: t\nlogging:\n  level: info\n",
       "config file sets neither camera.rtsp_url nor home_assistant.url"},
      {"camera alone is enough", kCamera, ""},
      {"a pinned camera certificate",
       "camera:\n  rtsp_url: rtsps://cam/s\n  tls_certificate: /etc/quillet/camera.pem\n", ""},
      {"Home Assistant alone is enough", "home_assistant:\n  url: http://ha:8123\n", ""},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("config.yaml", c.content);
    auto got = LoadConfig("config.yaml");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      if (c.content.find("tls_certificate") != std::string::npos) {
        EXPECT_EQ(got->Camera.TLSCertificate, "/etc/quillet/camera.pem");
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(LoadConfig, CameraDecodeIsOneOfThreeWords) {
  const struct {
    const char* line;                // under camera:, or nothing
    std::optional<DecodeMode> mode;  // absent: refused
  } cases[] = {
      {"", DecodeMode::Auto},
      {"  decode: auto\n", DecodeMode::Auto},
      {"  decode: all\n", DecodeMode::All},
      {"  decode: keyframes\n", DecodeMode::KeyFrames},
      {"  decode:\n", DecodeMode::Auto},
      {"  decode: KeyFrames\n", std::nullopt},
      {"  decode: every\n", std::nullopt},
      {"  decode: [all]\n", std::nullopt},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile("config.yaml", std::string("camera:\n  rtsp_url: rtsp://cam/s\n") + c.line);
    auto got = LoadConfig("config.yaml");
    if (c.mode) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->Camera.Decode, *c.mode);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("camera.decode"), std::string::npos)
          << got.error().message;
    }
  }
  WriteFile("config.yaml", "camera:\n  rtsp_url: rtsp://cam/s\n  decode: every\n");
  EXPECT_EQ(LoadConfig("config.yaml").error().message,
            "failed to parse config file: line 3, column 11: camera.decode \"every\" is none of "
            "auto, all, keyframes");
}

TEST(LoadConfig, ReadsOnlyARegularFile) {
  ScopedTempDir dir;
  auto device = LoadConfig("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message,
            "failed to read config file: read /dev/null: not a regular file");

  // A FIFO without a writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo("config.yaml", 0644), 0);
  auto pending = std::async(std::launch::async, [] { return LoadConfig("config.yaml"); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    // Let the blocked read see an end of file, so the test ends either way.
    ::close(::open("config.yaml", O_WRONLY));
    FAIL() << "LoadConfig blocked on a FIFO";
  }
  auto fifo = pending.get();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message,
            "failed to read config file: read config.yaml: not a regular file");
}

// The monitor's name and the optional broker group.
struct MonitorCase {
  const char* name;
  const char* yaml;
  const char* error;  // empty when it loads; else a fragment of the reason
  const char* deviceID;
  std::optional<MqttConfig> mqtt;
};

MqttConfig Mqtt(std::string host, int64_t port, std::string base,
                std::string prefix = "homeassistant", std::string user = "",
                std::string password = "", bool tls = false) {
  MqttConfig m;
  m.Host = std::move(host);
  m.Port = port;
  m.Username = std::move(user);
  m.Password = std::move(password);
  m.TLS = tls;
  m.DiscoveryPrefix = std::move(prefix);
  m.BaseTopic = std::move(base);
  return m;
}

const MonitorCase kMonitorCases[] = {
    {"defaults: today's device, no broker", "camera:\n  rtsp_url: a\n", "", "pulse_ox", {}},
    {"a device id of its own", "device_id: bed_2\n", "", "bed_2", {}},
    {"an empty mqtt group is no broker", "mqtt:\n", "", "pulse_ox", {}},
    {"broker with defaults", "mqtt:\n  host: broker.local\n", "", "pulse_ox",
     Mqtt("broker.local", 1883, "quillet/pulse_ox")},
    {"base topic follows the device id wherever it stands", "mqtt:\n  host: b\ndevice_id: bed_1\n",
     "", "bed_1", Mqtt("b", 1883, "quillet/bed_1")},
    {"every key",
     "device_id: icu_3\nmqtt:\n  host: b\n  port: 8883\n  username: q\n"
     "  password: s3cr3t\n  tls: true\n  discovery_prefix: ha\n  base_topic: ward/icu_3\n",
     "", "icu_3", Mqtt("b", 8883, "ward/icu_3", "ha", "q", "s3cr3t", true)},
    {"device id with capitals", "device_id: Bed1\n", "device_id \"Bed1\" cannot name", "", {}},
    {"device id with a topic level", "device_id: a/b\n", "cannot name", "", {}},
    {"device id with a wildcard", "device_id: bed_#\n", "cannot name", "", {}},
    {"device id with a doubled underscore", "device_id: bed__1\n", "cannot name", "", {}},
    {"device id ending in an underscore", "device_id: bed_\n", "cannot name", "", {}},
    {"empty device id", "device_id: \"\"\n", "cannot name", "", {}},
    {"device id as a mapping", "device_id: {a: b}\n", "device_id", "", {}},
    {"group without a host", "mqtt:\n  port: 1883\n", "mqtt.host is missing", "", {}},
    {"port out of range",
     "mqtt:\n  host: b\n  port: 70000\n",
     "mqtt.port 70000 is outside",
     "",
     {}},
    {"port as a word", "mqtt:\n  host: b\n  port: high\n", "mqtt.port", "", {}},
    {"tls as a word", "mqtt:\n  host: b\n  tls: maybe\n", "mqtt.tls", "", {}},
    {"wildcard in the base topic",
     "mqtt:\n  host: b\n  base_topic: ward/+\n",
     "mqtt.base_topic \"ward/+\" cannot prefix a topic",
     "",
     {}},
    {"trailing slash in the prefix",
     "mqtt:\n  host: b\n  discovery_prefix: ha/\n",
     "mqtt.discovery_prefix",
     "",
     {}},
    // MQTT carries topics and the user name as UTF-8 text: other bytes would fail
    // every publish, or end the publisher as it writes the discovery JSON.
    {"base topic that is not UTF-8",
     "mqtt:\n  host: b\n  base_topic: \"ward/\xd2x\"\n",
     "mqtt.base_topic \"ward/\xd2x\" cannot prefix a topic",
     "",
     {}},
    {"control character in the prefix",
     "mqtt:\n  host: b\n  discovery_prefix: \"ha\\u0085x\"\n",
     "mqtt.discovery_prefix",
     "",
     {}},
    {"a topic in another script loads", "mqtt:\n  host: b\n  base_topic: \"stanza/\u00e9\u4e2d\"\n",
     "", "pulse_ox", Mqtt("b", 1883, "stanza/\u00e9\u4e2d")},
    {"user name that is not UTF-8",
     "mqtt:\n  host: b\n  username: \"q\xff\"\n  password: s3cr3t\n",
     "mqtt.username",
     "",
     {}},
    {"password without a user name",
     "mqtt:\n  host: b\n  password: s3cr3t\n",
     "mqtt.password is set but mqtt.username is not",
     "",
     {}},
    {"group not a mapping", "mqtt: broker.local\n", "mqtt", "", {}},
};

TEST(LoadConfig, NamesTheMonitorAndItsBroker) {
  for (const auto& c : kMonitorCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.yaml);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->DeviceID, c.deviceID);
    ASSERT_EQ(got->MQTT.has_value(), c.mqtt.has_value());
    if (!c.mqtt) continue;
    EXPECT_EQ(got->MQTT->Host, c.mqtt->Host);
    EXPECT_EQ(got->MQTT->Port, c.mqtt->Port);
    EXPECT_EQ(got->MQTT->Username, c.mqtt->Username);
    EXPECT_EQ(got->MQTT->Password, c.mqtt->Password);
    EXPECT_EQ(got->MQTT->TLS, c.mqtt->TLS);
    EXPECT_EQ(got->MQTT->DiscoveryPrefix, c.mqtt->DiscoveryPrefix);
    EXPECT_EQ(got->MQTT->BaseTopic, c.mqtt->BaseTopic);
  }
}

TEST(ParseConfig, TheLocalReaderIsOnUnlessTurnedOff) {
  struct Case {
    const char* yaml;
    bool ok, localReader;
  } cases[] = {
      {"camera:\n  rtsp_url: a\n", true, true},
      {"recognition:\n", true, true},
      {"recognition:\n  local_reader: false\n", true, false},
      {"recognition:\n  local_reader: true\n", true, true},
      {"recognition:\n  local_reader: maybe\n", false, true},
      {"recognition: on\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ParseConfig(c.yaml);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(got.error().message.find("recognition"), std::string::npos) << got.error().message;
      continue;
    }
    EXPECT_EQ(got->Recognition.LocalReader, c.localReader);
  }
}

// What carries the readings and the notifications, as read and as checked at load.
TEST(LoadConfig, SaysWhereStatesAndNotificationsGo) {
  const std::string camera = "camera:\n  rtsp_url: rtsp://cam/s\n";
  const std::string broker = "mqtt:\n  host: broker.local\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // a fragment of it; empty: loads
    bool postStates = true;
    std::string service = "signal";
  } cases[] = {
      {"defaults", camera + "home_assistant:\n  url: http://ha:8123\n", ""},
      {"another service",
       camera + "home_assistant:\n  url: http://ha:8123\n  notify_service: mobile_app_pixel_7\n",
       "", true, "mobile_app_pixel_7"},
      {"a null service keeps the default", camera + "home_assistant:\n  notify_service: ~\n", ""},
      {"states over MQTT, notifications over REST",
       camera + broker + "home_assistant:\n  url: http://ha:8123\n  post_states: false\n", "",
       false},
      {"MQTT alone, and silence asked for",
       camera + broker + "home_assistant:\n  post_states: false\n  notify_service: \"\"\n", "",
       false, ""},
      {"MQTT alone, but notifications would need the URL",
       camera + broker + "home_assistant:\n  post_states: false\n",
       "config file sets no home_assistant.url for the notify service \"signal\" (set "
       "home_assistant.notify_service: \"\" to send no notifications)"},
      {"no states anywhere",
       camera + "home_assistant:\n  url: http://ha:8123\n  post_states: false\n",
       "config file sets home_assistant.post_states: false without an mqtt: group, so readings "
       "would go nowhere"},
      {"post_states as a word", camera + "home_assistant:\n  post_states: sometimes\n",
       "home_assistant.post_states"},
      {"a service that leaves its path segment",
       camera + "home_assistant:\n  notify_service: ../../states/sensor.x\n",
       "home_assistant.notify_service \"../../states/sensor.x\" is not a service name"},
      {"a query in the service", camera + "home_assistant:\n  notify_service: \"signal?x=1\"\n",
       "is not a service name"},
      {"an encoded slash", camera + "home_assistant:\n  notify_service: a%2fb\n",
       "is not a service name"},
      {"capitals", camera + "home_assistant:\n  notify_service: Signal\n", "is not a service name"},
      {"a service as a list", camera + "home_assistant:\n  notify_service: [signal]\n",
       "home_assistant.notify_service"},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("config.yaml", c.yaml);
    auto got = LoadConfig("config.yaml");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->HomeAssistant.PostStates, c.postStates);
    EXPECT_EQ(got->HomeAssistant.NotifyService, c.service);
  }
}

TEST(LoadConfig, ReadFailuresNameTheOperatingSystemReason) {
  ScopedTempDir dir;
  auto missing = LoadConfig("config.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to read config file: open config.yaml: No such file or directory");

  ::mkdir("adir", 0755);
  auto directory = LoadConfig("adir");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message.rfind("failed to read config file: ", 0), 0u);
}

TEST(LoadConfig, ParseErrorsDoNotEchoTheToken) {
  // The reason names the key that is wrong, not the secret next to it.
  ScopedTempDir dir;
  for (const char* yaml : {"home_assistant:\n  token: s3cr3t-token\n  token: s3cr3t-token\n",
                           "home_assistant:\n  token: \"s3cr3t-token\n"}) {
    WriteFile("config.yaml", yaml);
    auto got = LoadConfig("config.yaml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos) << got.error().message;
  }
}

TEST(LoadConfig, ReviewGroupDefaultsToEveryInterfaceWithoutPassword) {
  struct ReviewCase {
    const char* yaml;
    const char* listen;
    const char* password;
  };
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
  auto wrong = ParseConfig("review:\n  password: [a]\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("review.password"), std::string::npos);
}

}  // namespace

// The example is where a new user learns the settings: every key the loader reads
// (as its error texts name them, "group.key") and every variable of the environment
// the program reads is named there, and so are the example's stand-in values the
// program recognises.
TEST(LoadConfig, TheExampleNamesEveryKeyAndEveryVariableOfTheEnvironment) {
  const std::string example = ReadFile(std::string(QUILLET_SOURCE_DIR) + "/config.example.yaml");
  const std::string loader = ReadFile(std::string(QUILLET_SOURCE_DIR) + "/src/common/config.cpp");
  ASSERT_FALSE(loader.empty());
  const std::regex key(
      "\"(camera|home_assistant|recognition|review|mqtt|processing|logging)\\."
      "([a-z_]+)\"");
  int keys = 0;
  for (auto it = std::sregex_iterator(loader.begin(), loader.end(), key);
       it != std::sregex_iterator(); ++it, ++keys) {
    const std::string name = (*it)[2];
    EXPECT_NE(example.find(name + ":"), std::string::npos) << (*it)[1] << "." << name;
  }
  EXPECT_GE(keys, 15);
  EXPECT_NE(example.find("\ndevice_id:"), std::string::npos);
  for (const char* variable : {"GEMINI_API_KEY", "GEMINI_MODEL", "GEMINI_API_BASE_URL",
                               "QUILLET_REVIEW_PORT", "QUILLET_CACHE_DIR"}) {
    EXPECT_NE(example.find(std::string("#   ") + variable + " "), std::string::npos) << variable;
  }
  const auto plain = ParseConfig(example);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(PlaceholdersIn(*plain).cameraURL);
  EXPECT_TRUE(PlaceholdersIn(*plain).token);
}

// The example a new user copies must load as it stands, and so must every optional
// setting it offers once uncommented.
TEST(LoadConfig, TheExampleConfigLoadsWithAndWithoutItsOptionalSettings) {
  const std::string example = ReadFile(std::string(QUILLET_SOURCE_DIR) + "/config.example.yaml");
  ASSERT_FALSE(example.empty());

  auto plain = ParseConfig(example);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->Camera.RTSPURL, "rtsp://user:password@192.168.1.50:554/stream1");
  EXPECT_EQ(plain->HomeAssistant.URL, "http://homeassistant.local:8123");
  EXPECT_EQ(plain->DeviceID, "pulse_ox");
  EXPECT_FALSE(plain->MQTT);
  EXPECT_EQ(plain->Recognition.CacheDir, "");
  EXPECT_EQ(plain->Review.Listen, ":8085");
  EXPECT_TRUE(plain->Review.Password.empty());
  EXPECT_TRUE(plain->Recognition.LocalReader);

  std::string all;
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    all += (line.rfind("#~ ", 0) == 0 ? line.substr(3) : line) + "\n";
  }
  auto full = ParseConfig(all);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->Camera.TLSCertificate, "/etc/quillet/camera.pem");
  EXPECT_EQ(full->Recognition.CacheDir, "/var/lib/quillet/cache");
  ASSERT_TRUE(full->MQTT);
  EXPECT_EQ(full->MQTT->Host, "homeassistant.local");
  EXPECT_EQ(full->MQTT->Port, 1883);
  EXPECT_EQ(full->MQTT->BaseTopic, "quillet/pulse_ox");
  EXPECT_EQ(full->Review.Password, "<review page password>");
  EXPECT_EQ(full->Recognition.CacheDir, "/var/lib/quillet/cache");
}
