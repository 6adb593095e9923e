// What the MQTT publisher builds from the operator's device id and topics: every
// topic must be one the broker takes and that stays under the configured prefixes,
// and every discovery payload whole JSON naming this device alone.
#include <mosquitto.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/config.h"
#include "fuzz/fuzz_check.h"
#include "publish/mqtt_publisher.h"

namespace {

// A YAML double-quoted scalar holding `value`: control bytes escaped, every other
// byte as it is, as an operator's editor would write it.
std::string Quoted(const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

size_t Levels(const std::string& topic) {
  size_t n = 1;
  for (char c : topic) n += c == '/';
  return n;
}

void CheckTopic(const std::string& topic, const std::string& prefix, size_t ownLevels) {
  FuzzExpect(mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS,
             "the broker takes the topic", topic);
  FuzzExpect(
      mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS,
      "the topic is UTF-8 as MQTT needs", topic);
  FuzzExpect(topic.size() == std::string(topic.c_str()).size(), "the topic holds no NUL", topic);
  FuzzExpect(topic.rfind(prefix + "/", 0) == 0, "the topic lies under its prefix", topic);
  FuzzExpect(Levels(topic) == Levels(prefix) + ownLevels, "the device adds its own levels only",
             topic);
}

void CheckDiscovery(const MqttMessage& m, const std::string& deviceID, const MqttTopics& t) {
  FuzzExpect(mosquitto_validate_utf8(m.payload.c_str(), static_cast<int>(m.payload.size())) ==
                 MOSQ_ERR_SUCCESS,
             "a discovery payload is UTF-8", m.payload);
  const auto json = nlohmann::json::parse(m.payload, nullptr, false);
  FuzzExpect(json.is_object(), "a discovery payload is a JSON object", m.payload);
  const std::string uid = json.value("unique_id", "");
  FuzzExpect(uid.rfind(deviceID + "_", 0) == 0, "the unique id is the device's", m.payload);
  FuzzExpect(json["device"]["identifiers"] == nlohmann::json::array({deviceID}),
             "the device is this one", m.payload);
  const std::string state = json.value("state_topic", "");
  FuzzExpect(state == t.state || state == t.problem, "the state topic is the device's own",
             m.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  FuzzInput in(data, size);
  const std::string deviceID = in.Field();
  const std::string host = in.Field();
  const std::string base = in.Field();
  const std::string prefix = in.Field();
  // Only the values the loader lets through reach the publisher.
  std::string yaml = "camera:\n  rtsp_url: rtsp://cam/s\n";
  if (!deviceID.empty()) yaml += "device_id: " + Quoted(deviceID) + "\n";
  yaml += "mqtt:\n  host: " + Quoted(host.empty() ? "broker" : host) + "\n";
  if (!base.empty()) yaml += "  base_topic: " + Quoted(base) + "\n";
  if (!prefix.empty()) yaml += "  discovery_prefix: " + Quoted(prefix) + "\n";
  const auto config = ParseConfig(yaml);
  if (!config || !config->MQTT) return 0;
  const MqttConfig& m = *config->MQTT;

  const MqttTopics t = MqttTopicsFor(m, config->DeviceID);
  for (const auto* topic : {&t.availability, &t.state, &t.stateAvailability, &t.problem}) {
    CheckTopic(*topic, m.BaseTopic, 1);
  }
  for (Vital v : kVitals) CheckTopic(t.sensorConfig[v], m.DiscoveryPrefix, 4);
  CheckTopic(t.problemConfig, m.DiscoveryPrefix, 4);
  // The payloads are built (and dumped) on the publisher's own thread, where a
  // throw would end the process.
  std::vector<MqttMessage> messages;
  try {
    messages = MqttDiscoveryMessages(m, config->DeviceID);
  } catch (const std::exception& e) {
    FuzzExpect(false, "the discovery payloads can be built", e.what());
  }
  FuzzExpect(messages.size() == 3, "three discovery messages");
  for (const auto& msg : messages) CheckDiscovery(msg, config->DeviceID, t);
  return 0;
}
