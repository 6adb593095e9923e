#include "config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

Result<std::string> ReadWholeFile(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) {
    return Fail("open " + filename + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("read " + filename + ": is a directory");
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Fail("open " + filename + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + filename + ": " + std::strerror(errno));
  return ss.str();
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
      return Fail(Where(kv.first) + "mapping key \"" + key + "\" already defined" +
                  (context.empty() ? "" : " in " + context));
    }
  }
  return {};
}

Result<void> DecodeText(const YAML::Node& n, const std::string& name, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(Where(n) + "cannot decode a " +
                                 std::string(n.IsMap() ? "mapping" : "sequence") +
                                 " into the text field " + name);
  out = n.Scalar();
  return {};
}

Result<void> DecodeInt(const YAML::Node& n, const std::string& name, int64_t& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(Where(n) + "cannot decode a " +
                                 std::string(n.IsMap() ? "mapping" : "sequence") +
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
  return Fail(Where(n) + "cannot decode \"" + s + "\" into the integer field " + name);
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

  Result<void> r = DecodeGroup(root, "camera", {text("camera.rtsp_url", c.Camera.RTSPURL)});
  if (r) {
    r = DecodeGroup(root, "home_assistant",
                    {text("home_assistant.url", c.HomeAssistant.URL),
                     text("home_assistant.token", c.HomeAssistant.Token)});
  }
  if (r) {
    r = DecodeGroup(
        root, "processing",
        {integer("processing.sample_interval", c.Processing.SampleInterval),
         integer("processing.change_threshold_percent", c.Processing.ChangeThresholdPercent),
         integer("processing.max_drift_seconds", c.Processing.MaxDriftSeconds)});
  }
  if (r) {
    r = DecodeGroup(root, "logging",
                    {text("logging.level", c.Logging.Level), text("logging.file", c.Logging.File)});
  }
  if (r) {
    r = DecodeGroup(root, "review",
                    {text("review.listen", c.Review.Listen),
                     text("review.password", c.Review.Password)});
  }
  if (!r) return tl::make_unexpected(r.error());
  return c;
}

}  // namespace

Result<Config> ParseConfig(const std::string& text) {
  // yaml-cpp skips a byte-order mark and counts its marks after it.
  const std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
  try {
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
  return cfg;
}
