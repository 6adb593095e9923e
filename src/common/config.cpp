#include "common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "common/fd.h"
#include "common/outside_text.h"

namespace {

// The operator's file holds a dozen keys; these bounds are far above any real one
// and keep a hostile or broken file from costing more than a moment to refuse.
constexpr off_t kMaxConfigBytes = 1 << 20;
constexpr int kMaxNesting = 32;
constexpr int kMaxValues = 10000;

// Reads the regular file `filename`, at most kMaxConfigBytes of it. Opening does
// not block (a FIFO would otherwise wait for a writer for ever) and the type is
// taken from the opened file itself, so nothing can be swapped in between a check
// and the read.
Result<std::string> ReadWholeFile(const std::string& filename) {
  const UniqueFd file(::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return Fail("open " + filename + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail("stat " + filename + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail("read " + filename + ": is a directory");
  if (!S_ISREG(st.st_mode)) return Fail("read " + filename + ": not a regular file");
  const std::string tooLarge = "read " + filename + ": larger than 1 MB";
  if (st.st_size > kMaxConfigBytes) return Fail(tooLarge);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + filename + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > static_cast<size_t>(kMaxConfigBytes)) return Fail(tooLarge);
  }
  return text;
}

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// yaml-cpp keeps every pair of a mapping, duplicates included; reject them here
// because a second `token:` silently winning is exactly the kind of mistake an
// operator cannot see.
Result<void> CheckNoDuplicates(const YAML::Node& map, const std::string& context) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    if (!seen.insert(key).second) {
      return Fail(Where(kv.first) + "mapping key \"" + OutsideText(key) + "\" already defined" +
                  (context.empty() ? "" : " in " + context));
    }
  }
  return {};
}

Result<void> DecodeText(const YAML::Node& n, const std::string& name, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar())
    return Fail(Where(n) + "cannot decode a " + std::string(n.IsMap() ? "mapping" : "sequence") +
                " into the text field " + name);
  out = n.Scalar();
  return {};
}

Result<void> DecodeInt(const YAML::Node& n, const std::string& name, int64_t& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar())
    return Fail(Where(n) + "cannot decode a " + std::string(n.IsMap() ? "mapping" : "sequence") +
                " into the integer field " + name);
  long long i = 0;
  if (YAML::convert<long long>::decode(n, i)) {
    out = i;
    return {};
  }
  double d = 0;
  const std::string& s = n.Scalar();
  // yaml-cpp would read "true"/"false" only as bools, but guard the float path too.
  if (s != "true" && s != "false" && YAML::convert<double>::decode(n, d) && std::isfinite(d) &&
      d > -9.2e18 && d < 9.2e18) {
    out = static_cast<int64_t>(std::trunc(d));
    return {};
  }
  return Fail(Where(n) + "cannot decode \"" + OutsideText(s) + "\" into the integer field " + name);
}

Result<void> DecodeBool(const YAML::Node& n, const std::string& name, bool& out) {
  if (n.IsNull()) return {};
  bool b = false;
  if (n.IsScalar() && YAML::convert<bool>::decode(n, b)) {
    out = b;
    return {};
  }
  if (!n.IsScalar())
    return Fail(Where(n) + "cannot decode a " + std::string(n.IsMap() ? "mapping" : "sequence") +
                " into the boolean field " + name);
  return Fail(Where(n) + "cannot decode \"" + OutsideText(n.Scalar()) +
              "\" into the boolean field " + name);
}

// True when the quoted scalar whose opening quote is at `open` has its closing
// quote somewhere after it.
bool QuoteCloses(const std::string& text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // an escaped character, perhaps a quote
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside a single-quoted scalar
        continue;
      }
      return true;
    }
  }
  return false;
}

// yaml-cpp 0.7 accepts a quoted scalar that is still open at the end of the file
// and takes everything after the quote as its text: a missing closing quote after
// the Home Assistant URL swallowed the token line into the URL, which streaming
// mode then logs. Every scalar that starts with a quote must close it.
Result<void> CheckQuotesClosed(const YAML::Node& n, const std::string& text) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (auto r = CheckQuotesClosed(kv.first, text); !r) return r;
      if (auto r = CheckQuotesClosed(kv.second, text); !r) return r;
    }
    return {};
  }
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (auto r = CheckQuotesClosed(item, text); !r) return r;
    }
    return {};
  }
  if (!n.IsScalar() || n.Mark().is_null() || n.Mark().pos < 0) return {};
  size_t p = static_cast<size_t>(n.Mark().pos);
  // The mark may stand on the node's tag or anchor; the scalar follows them.
  while (p < text.size() && (text[p] == '!' || text[p] == '&')) {
    while (p < text.size() && !std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  }
  if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) return {};
  if (!QuoteCloses(text, p)) return Fail(Where(n) + "a quoted value is never closed");
  return {};
}

using FieldDecoder = std::function<Result<void>(const YAML::Node&)>;

// camera.decode: one of the three words, as written.
Result<void> DecodeDecodeMode(const YAML::Node& n, DecodeMode& out) {
  std::string word;
  if (auto r = DecodeText(n, "camera.decode", word); !r) return r;
  if (n.IsNull()) return {};
  static const std::pair<const char*, DecodeMode> kModes[] = {
      {"auto", DecodeMode::Auto}, {"all", DecodeMode::All}, {"keyframes", DecodeMode::KeyFrames}};
  for (const auto& [name, mode] : kModes) {
    if (word == name) {
      out = mode;
      return {};
    }
  }
  return Fail(Where(n) + "camera.decode \"" + OutsideText(word) +
              "\" is none of auto, all, keyframes");
}

// A group field by its full name ("mqtt.port" is "port" in the group), decoded
// into `field`, which must outlive the decoding.
std::pair<std::string, FieldDecoder> TextField(const char* name, std::string& field) {
  return {std::string(name).substr(std::string(name).find('.') + 1),
          [name, &field](const YAML::Node& n) { return DecodeText(n, name, field); }};
}
std::pair<std::string, FieldDecoder> IntField(const char* name, int64_t& field) {
  return {std::string(name).substr(std::string(name).find('.') + 1),
          [name, &field](const YAML::Node& n) { return DecodeInt(n, name, field); }};
}
std::pair<std::string, FieldDecoder> BoolField(const char* name, bool& field) {
  return {std::string(name).substr(std::string(name).find('.') + 1),
          [name, &field](const YAML::Node& n) { return DecodeBool(n, name, field); }};
}

Result<void> DecodeGroup(const YAML::Node& root, const std::string& group,
                         const std::vector<std::pair<std::string, FieldDecoder>>& fields) {
  // Find the group by exact key; duplicates were rejected already.
  for (const auto& kv : root) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != group) continue;
    const YAML::Node& g = kv.second;
    if (g.IsNull()) return {};
    if (!g.IsMap()) return Fail(Where(g) + "the group " + group + " must be a mapping");
    if (auto r = CheckNoDuplicates(g, group); !r) return r;
    for (const auto& field : g) {
      if (!field.first.IsScalar()) continue;
      for (const auto& [key, decode] : fields) {
        if (field.first.Scalar() == key) {
          if (auto r = decode(field.second); !r) return r;
        }
      }
    }
  }
  return {};
}

// The value of a top-level key, or an invalid node when the file has none.
YAML::Node TopLevel(const YAML::Node& root, const std::string& key) {
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// The device id becomes part of entity ids ("sensor.<id>_spo2") and MQTT topics, so
// it must be something Home Assistant accepts there and that cannot reach into
// another monitor's topics: lower-case letters, digits and single underscores, not
// at either end.
bool UsableDeviceID(const std::string& id) {
  if (id.empty() || id.size() > 64 || id.front() == '_' || id.back() == '_') return false;
  if (id.find("__") != std::string::npos) return false;
  for (const char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

// Text MQTT carries as a string (topics, the user name): UTF-8 without controls or
// noncharacters, as the protocol asks and libmosquitto checks before it sends. A
// YAML file may hold any bytes; what fails here would otherwise fail on every
// publish, unseen, or end the publisher when its JSON is written.
bool MqttText(const std::string& text) {
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      len = 1, cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      len = 2, cp = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      len = 3, cp = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      len = 4, cp = lead & 0x07u;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3fu);
    }
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef)) return false;
    i += len;
  }
  return true;
}

// A topic the publisher prefixes to its own: wildcards would make publishing fail,
// and empty levels at the ends would produce topics no subscriber expects.
bool UsableTopicPrefix(const std::string& topic) {
  if (topic.empty() || topic.size() > 200 || topic.front() == '/' || topic.back() == '/') {
    return false;
  }
  if (topic.find_first_of("+#") != std::string::npos) return false;
  return MqttText(topic);
}

// The service name becomes a path segment of the notify URL, so it must be one that
// cannot leave it ("/", "..", "?", "%" and the like) and that Home Assistant could
// have registered: its service names are lower-case letters, digits and underscores.
// Empty turns notifications off.
Result<void> CheckNotifyService(const std::string& service) {
  bool usable = service.size() <= 64;
  for (const char ch : service) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) usable = false;
  }
  if (usable) return {};
  return Fail("home_assistant.notify_service \"" + OutsideText(service, {}, 80) +
              "\" is not a service name (use lower-case letters, digits and underscores, such "
              "as signal or mobile_app_phone; \"\" sends no notifications)");
}

Result<void> CheckMqtt(MqttConfig& m, const std::string& deviceID) {
  if (m.Host.empty()) return Fail("mqtt.host is missing");
  if (m.Port < 1 || m.Port > 65535) {
    return Fail("mqtt.port " + std::to_string(m.Port) + " is outside 1..65535");
  }
  // MQTT 3.1.1 carries a password only together with a user name.
  if (!m.Password.empty() && m.Username.empty()) {
    return Fail("mqtt.password is set but mqtt.username is not");
  }
  if (!MqttText(m.Username)) {
    return Fail("mqtt.username \"" + OutsideText(m.Username, {}, 60) +
                "\" is not text MQTT can carry (UTF-8 without control characters)");
  }
  if (m.BaseTopic.empty()) m.BaseTopic = "quillet/" + deviceID;
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"mqtt.discovery_prefix", m.DiscoveryPrefix},
        {"mqtt.base_topic", m.BaseTopic}}) {
    if (!UsableTopicPrefix(value)) {
      return Fail(std::string(key) + " \"" + OutsideText(value, {}, 60) +
                  "\" cannot prefix a topic (it must be UTF-8 text without control characters, "
                  "not empty, not start or end with \"/\", and not hold \"+\" or \"#\")");
    }
  }
  return {};
}

Result<void> DecodeMonitor(const YAML::Node& root, Config& c) {
  const YAML::Node id = TopLevel(root, "device_id");
  if (id.IsDefined()) {
    if (auto r = DecodeText(id, "device_id", c.DeviceID); !r) return r;
  }
  if (!UsableDeviceID(c.DeviceID)) {
    return Fail("device_id \"" + OutsideText(c.DeviceID, {}, 60) +
                "\" cannot name Home Assistant entities (use lower-case letters, digits and "
                "single underscores, such as bed_1)");
  }
  const YAML::Node group = TopLevel(root, "mqtt");
  if (!group.IsDefined() || group.IsNull()) return {};
  MqttConfig m;
  auto r = DecodeGroup(
      root, "mqtt",
      {TextField("mqtt.host", m.Host), IntField("mqtt.port", m.Port),
       TextField("mqtt.username", m.Username), TextField("mqtt.password", m.Password),
       BoolField("mqtt.tls", m.TLS), TextField("mqtt.discovery_prefix", m.DiscoveryPrefix),
       TextField("mqtt.base_topic", m.BaseTopic)});
  if (!r) return r;
  if (auto checked = CheckMqtt(m, c.DeviceID); !checked) return checked;
  c.MQTT = std::move(m);
  return {};
}

Result<Config> Decode(const YAML::Node& root) {
  Config c;
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return Fail(Where(root) + "the document must be a mapping");
  if (auto r = CheckNoDuplicates(root, ""); !r) return tl::make_unexpected(r.error());

  auto text = [](const char* name, std::string& field) {
    return std::pair<std::string, FieldDecoder>(
        std::string(name).substr(std::string(name).find('.') + 1),
        [name, &field](const YAML::Node& n) { return DecodeText(n, name, field); });
  };
  auto integer = [](const char* name, int64_t& field) {
    return std::pair<std::string, FieldDecoder>(
        std::string(name).substr(std::string(name).find('.') + 1),
        [name, &field](const YAML::Node& n) { return DecodeInt(n, name, field); });
  };

  Result<void> r = DecodeGroup(
      root, "camera",
      {text("camera.rtsp_url", c.Camera.RTSPURL),
       text("camera.tls_certificate", c.Camera.TLSCertificate),
       {"decode", [&c](const YAML::Node& n) { return DecodeDecodeMode(n, c.Camera.Decode); }}});
  if (r) {
    r = DecodeGroup(root, "home_assistant",
                    {text("home_assistant.url", c.HomeAssistant.URL),
                     text("home_assistant.token", c.HomeAssistant.Token),
                     BoolField("home_assistant.post_states", c.HomeAssistant.PostStates),
                     text("home_assistant.notify_service", c.HomeAssistant.NotifyService)});
  }
  if (r) r = CheckNotifyService(c.HomeAssistant.NotifyService);
  if (r) {
    r = DecodeGroup(
        root, "processing",
        {integer("processing.sample_interval", c.Processing.SampleInterval),
         integer("processing.change_threshold_percent", c.Processing.ChangeThresholdPercent),
         integer("processing.max_drift_seconds", c.Processing.MaxDriftSeconds)});
  }
  if (r) {
    r = DecodeGroup(root, "recognition",
                    {BoolField("recognition.local_reader", c.Recognition.LocalReader),
                     text("recognition.cache_dir", c.Recognition.CacheDir)});
  }
  if (r) {
    r = DecodeGroup(root, "logging",
                    {text("logging.level", c.Logging.Level), text("logging.file", c.Logging.File)});
  }
  if (r) {
    r = DecodeGroup(
        root, "review",
        {text("review.listen", c.Review.Listen), text("review.password", c.Review.Password)});
  }
  if (r) r = DecodeMonitor(root, c);
  if (!r) return tl::make_unexpected(r.error());
  return c;
}

// Refuses, before any node is built, what makes the document costly to walk: an
// alias (one that refers to its own collection makes a cycle, and nested aliases
// multiply the nodes by each level), nesting deeper than kMaxNesting, and more
// than kMaxValues values. yaml-cpp reports a document through these events.
class ShapeCheck : public YAML::EventHandler {
 public:
  struct Refused {
    std::string reason;
  };

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Count(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw Refused{At(mark) + "aliases are not supported"};
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Count(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  static std::string At(const YAML::Mark& m) {
    if (m.is_null()) return "";
    return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
  }
  void Count(const YAML::Mark& mark) {
    if (++values_ > kMaxValues) {
      throw Refused{At(mark) + "more than " + std::to_string(kMaxValues) + " values"};
    }
  }
  void Open(const YAML::Mark& mark) {
    Count(mark);
    if (++depth_ > kMaxNesting) {
      throw Refused{At(mark) + "nested deeper than " + std::to_string(kMaxNesting) + " levels"};
    }
  }
  int depth_ = 0;
  int values_ = 0;
};

Result<void> CheckShape(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  ShapeCheck check;
  try {
    // Only the first document, as YAML::Load reads only that one.
    parser.HandleNextDocument(check);
  } catch (const ShapeCheck::Refused& refused) {
    return Fail(refused.reason);
  }
  return {};
}

}  // namespace

Result<Config> ParseConfig(const std::string& text) {
  // yaml-cpp skips a byte-order mark and counts its marks after it.
  const std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
  try {
    if (auto shape = CheckShape(body); !shape) return tl::make_unexpected(shape.error());
    const YAML::Node root = YAML::Load(body);
    if (auto r = CheckQuotesClosed(root, body); !r) return tl::make_unexpected(r.error());
    return Decode(root);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

Result<Config> LoadConfig(const std::string& filename) {
  auto text = ReadWholeFile(filename);
  if (!text) return Fail("failed to read config file: " + text.error().message);
  auto cfg = ParseConfig(*text);
  if (!cfg) return Fail("failed to parse config file: " + cfg.error().message);
  // Without either address the program can neither read a camera nor post
  // anything: it would only retry for ever. Say so at once.
  if (cfg->Camera.RTSPURL.empty() && cfg->HomeAssistant.URL.empty()) {
    return Fail("config file sets neither camera.rtsp_url nor home_assistant.url");
  }
  // A monitor that posts no states needs the broker, and one that should notify needs
  // the server it notifies through; a silent monitor must be asked for in so many
  // words (notify_service: ""), never be what a missing line leaves.
  const HomeAssistantConfig& ha = cfg->HomeAssistant;
  if (!ha.PostStates && !cfg->MQTT) {
    return Fail(
        "config file sets home_assistant.post_states: false without an mqtt: group, so "
        "readings would go nowhere");
  }
  if (!ha.PostStates && ha.URL.empty() && !ha.NotifyService.empty()) {
    return Fail("config file sets no home_assistant.url for the notify service \"" +
                ha.NotifyService +
                "\" (set home_assistant.notify_service: \"\" to send no notifications)");
  }
  return cfg;
}
