// config.yaml as an operator (or a careless copy and paste) may write it: the loader
// must refuse what it cannot use with a reason, never crash, and never hand on a
// device id or topic that could reach outside its own place.
#include <cstdint>
#include <string>

#include "common/config.h"
#include "fuzz/fuzz_check.h"

namespace {

void CheckTopicPrefix(const std::string& topic) {
  FuzzExpect(!topic.empty() && topic.front() != '/' && topic.back() != '/',
             "a topic prefix has no empty level at its ends", topic);
  FuzzExpect(topic.find_first_of("+#") == std::string::npos, "a topic prefix holds no wildcard",
             topic);
  for (unsigned char c : topic) FuzzExpect(c >= 0x20, "a topic prefix holds no control", topic);
}

void CheckLoaded(const Config& c) {
  const std::string& id = c.DeviceID;
  FuzzExpect(!id.empty() && id.size() <= 64, "a device id has a usable length", id);
  for (char ch : id) {
    FuzzExpect((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_',
               "a device id is lower-case letters, digits and underscores", id);
  }
  FuzzExpect(id.front() != '_' && id.back() != '_' && id.find("__") == std::string::npos,
             "a device id has single inner underscores", id);
  if (c.MQTT) {
    FuzzExpect(!c.MQTT->Host.empty(), "an mqtt group has a host");
    FuzzExpect(c.MQTT->Port >= 1 && c.MQTT->Port <= 65535, "an mqtt port is a port");
    FuzzExpect(c.MQTT->Password.empty() || !c.MQTT->Username.empty(),
               "an mqtt password comes with a user name");
    CheckTopicPrefix(c.MQTT->BaseTopic);
    CheckTopicPrefix(c.MQTT->DiscoveryPrefix);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto loaded = ParseConfig(text);
  if (loaded) {
    CheckLoaded(*loaded);
  } else {
    const std::string& why = loaded.error().message;
    FuzzExpect(!why.empty(), "a refusal says why");
    // Reasons quote the file only in cut pieces.
    FuzzExpect(why.size() <= 2048, "a refusal is short", why.substr(0, 300));
  }
  return 0;
}
