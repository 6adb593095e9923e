// The Home Assistant blueprint in docs/ is written for the entities this program
// creates: its defaults are the entity ids Home Assistant gives the MQTT discovery
// payloads, its filters match their domains and device class, and every !input it
// uses is declared.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "publish/mqtt_publisher.h"
#include "publish/publisher.h"

namespace {

const std::string kBlueprint = std::string(QUILLET_SOURCE_DIR) + "/docs/spo2_alert_blueprint.yaml";

// Home Assistant's slugify as it makes entity ids: lower case, every run of other
// characters one underscore, none at the ends.
std::string Slug(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

struct Entity {
  std::string id;      // what Home Assistant names it
  std::string domain;  // sensor, binary_sensor
  nlohmann::json payload;
};

// The entities of device `deviceID` as Home Assistant creates them from discovery:
// "<domain>.<slug of device name and entity name>", keyed by unique id.
std::map<std::string, Entity> DiscoveredEntities(const std::string& deviceID) {
  MqttConfig config;
  config.Host = "broker";
  config.BaseTopic = "quillet/" + deviceID;
  std::map<std::string, Entity> out;
  for (const MqttMessage& m : MqttDiscoveryMessages(config, deviceID)) {
    const std::string rest = m.topic.substr(config.DiscoveryPrefix.size() + 1);
    const std::string domain = rest.substr(0, rest.find('/'));
    const nlohmann::json p = nlohmann::json::parse(m.payload);
    const std::string name =
        p["device"]["name"].get<std::string>() + " " + p["name"].get<std::string>();
    out[p["unique_id"]] = Entity{domain + "." + Slug(name), domain, p};
  }
  return out;
}

// Every node tagged !input, with the input it names.
void CollectInputs(const YAML::Node& node, std::multiset<std::string>& used) {
  if (node.Tag() == "!input") {
    used.insert(node.as<std::string>());
    return;
  }
  if (node.IsSequence()) {
    for (const auto& item : node) CollectInputs(item, used);
  } else if (node.IsMap()) {
    for (const auto& kv : node) CollectInputs(kv.second, used);
  }
}

std::string spo2UnitOf(const std::map<std::string, Entity>& entities) {
  return entities.at(std::string(kDefaultDeviceID) + "_spo2").payload["unit_of_measurement"];
}

YAML::Node TriggerWithId(const YAML::Node& triggers, const std::string& id) {
  for (const auto& t : triggers) {
    if (t["id"] && t["id"].as<std::string>() == id) return t;
  }
  return YAML::Node();
}

TEST(Blueprint, ParsesAndUsesEveryInputItDeclares) {
  const YAML::Node doc = YAML::LoadFile(kBlueprint);
  ASSERT_TRUE(doc["blueprint"]) << kBlueprint;
  EXPECT_EQ(doc["blueprint"]["domain"].as<std::string>(), "automation");
  const YAML::Node inputs = doc["blueprint"]["input"];
  ASSERT_TRUE(inputs.IsMap());
  std::set<std::string> declared;
  for (const auto& kv : inputs) {
    declared.insert(kv.first.as<std::string>());
    EXPECT_TRUE(kv.second["selector"]) << kv.first.as<std::string>() << " has a selector";
    EXPECT_TRUE(kv.second["default"]) << kv.first.as<std::string>() << " works as it comes";
  }
  std::multiset<std::string> used;
  for (const char* part : {"variables", "trigger", "condition", "action"}) {
    if (doc[part]) CollectInputs(doc[part], used);
  }
  for (const std::string& name : used) EXPECT_TRUE(declared.count(name)) << "undeclared " << name;
  for (const std::string& name : declared) EXPECT_TRUE(used.count(name)) << "unused " << name;
  EXPECT_NE(doc["mode"].as<std::string>(), "single") << "an alert must never be dropped";
}

TEST(Blueprint, ItsEntitiesAreTheOnesThisProgramCreates) {
  const YAML::Node doc = YAML::LoadFile(kBlueprint);
  const YAML::Node inputs = doc["blueprint"]["input"];
  const auto entities = DiscoveredEntities(kDefaultDeviceID);
  ASSERT_EQ(entities.size(), 3u);
  const Entity& spo2 = entities.at(std::string(kDefaultDeviceID) + "_spo2");
  const Entity& problem = entities.at(std::string(kDefaultDeviceID) + "_problem");
  EXPECT_EQ(spo2.id, "sensor.velmora_pulse_ox_spo2");
  EXPECT_EQ(problem.id, "binary_sensor.velmora_pulse_ox_monitoring_problem");

  const struct {
    const char* input;
    const Entity& entity;
  } picks[] = {{"spo2_sensor", spo2}, {"problem_sensor", problem}};
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.input);
    const YAML::Node input = inputs[pick.input];
    ASSERT_TRUE(input);
    EXPECT_EQ(input["default"].as<std::string>(), pick.entity.id);
    const YAML::Node filter = input["selector"]["entity"]["filter"][0];
    EXPECT_EQ(filter["domain"].as<std::string>(), pick.entity.domain);
    if (filter["device_class"]) {
      EXPECT_EQ(filter["device_class"].as<std::string>(), pick.entity.payload["device_class"]);
    }
  }
  // The description names both ways the SpO2 reaches Home Assistant.
  const std::string description = doc["blueprint"]["description"].as<std::string>();
  EXPECT_NE(description.find(SensorEntityID(kDefaultDeviceID, Vital::SpO2)), std::string::npos)
      << "the REST entity";
  EXPECT_NE(description.find("sensor.velmora_<device_id>_spo2"), std::string::npos);
  EXPECT_NE(description.find("binary_sensor.velmora_<device_id>_monitoring_problem"),
            std::string::npos);
  // ... and with another device id the ids follow the same pattern.
  EXPECT_EQ(DiscoveredEntities("bed_1").at("bed_1_spo2").id, "sensor.velmora_bed_1_spo2");
}

TEST(Blueprint, TriggersWatchTheStatesTheseEntitiesTake) {
  const YAML::Node doc = YAML::LoadFile(kBlueprint);
  const YAML::Node triggers = doc["trigger"];
  ASSERT_TRUE(triggers.IsSequence());
  const auto entities = DiscoveredEntities(kDefaultDeviceID);
  const Entity& problem = entities.at(std::string(kDefaultDeviceID) + "_problem");

  const YAML::Node low = TriggerWithId(triggers, "low");
  ASSERT_TRUE(low);
  EXPECT_EQ(low["platform"].as<std::string>(), "numeric_state");
  EXPECT_EQ(low["entity_id"].Tag(), "!input");
  EXPECT_EQ(low["entity_id"].as<std::string>(), "spo2_sensor");
  EXPECT_EQ(low["below"].as<std::string>(), "threshold");
  EXPECT_EQ(low["for"]["seconds"].as<std::string>(), "duration");
  const YAML::Node threshold = doc["blueprint"]["input"]["threshold"];
  EXPECT_GE(threshold["default"].as<int>(), threshold["selector"]["number"]["min"].as<int>());
  EXPECT_LE(threshold["default"].as<int>(), threshold["selector"]["number"]["max"].as<int>());
  EXPECT_EQ(threshold["selector"]["number"]["unit_of_measurement"].as<std::string>(),
            spo2UnitOf(entities));

  // A binary sensor's payload_on "ON" is the state "on" in Home Assistant.
  const YAML::Node on = TriggerWithId(triggers, "problem");
  ASSERT_TRUE(on);
  EXPECT_EQ(on["entity_id"].as<std::string>(), "problem_sensor");
  EXPECT_EQ(problem.payload["payload_on"], "ON");
  EXPECT_EQ(on["to"].as<std::string>(), "on");

  // The REST sensor is set to "unavailable" when no reading can be taken.
  const YAML::Node gone = TriggerWithId(triggers, "unavailable");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone["entity_id"].as<std::string>(), "spo2_sensor");
  EXPECT_EQ(gone["to"].as<std::string>(), "unavailable");
}

}  // namespace
