// The operator's configuration file, config.yaml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/types.h"

struct CameraConfig {
  std::string RTSPURL;  // may carry user:password; never log it unmasked
  // camera.tls_certificate: a PEM file with the camera's own certificate, for an
  // rtsps:// camera that no authority in the system store vouches for (a
  // self-signed one). Empty: the system store alone decides.
  std::string TLSCertificate;
  // camera.decode: auto (the default), all or keyframes; see RTSPOptions::decode.
  DecodeMode Decode = DecodeMode::Auto;
};

inline constexpr const char* kDefaultNotifyService = "signal";

struct HomeAssistantConfig {
  std::string URL;    // base URL, used exactly as written
  std::string Token;  // bearer token; only ever sent in the Authorization header
  // home_assistant.post_states: set the sensors over REST. False leaves them to the
  // broker (an `mqtt:` group is then required) and REST serves notifications only.
  bool PostStates = true;
  // home_assistant.notify_service: the notify service that carries the
  // notifications ("<URL>/api/services/notify/<NotifyService>"). Lower-case letters,
  // digits and underscores, as Home Assistant names services; empty sends none.
  std::string NotifyService = kDefaultNotifyService;
};

// Accepted and stored; nothing reads them.
struct ProcessingConfig {
  int64_t SampleInterval = 0;
  int64_t ChangeThresholdPercent = 0;
  int64_t MaxDriftSeconds = 0;
};

// The `recognition:` group.
struct RecognitionConfig {
  // recognition.local_reader: read the seven-segment display locally as well as
  // through the vision service (see DisplayRecognizer).
  bool LocalReader = true;
  // recognition.cache_dir: the directory where the digit cache is kept across
  // restarts. Empty: the cache lives in memory and is emptied at every start.
  std::string CacheDir;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
};

// Who may reach the review page and change what it taught the cache.
struct ReviewConfig {
  // "[host]:port" the review server listens on; ":8085" is every interface,
  // "127.0.0.1:8085" keeps the page on this machine.
  std::string Listen = ":8085";
  // When set, every client that is not on loopback must give it through HTTP Basic
  // authentication (any user name). Never logged.
  std::string Password;
};

// The optional `mqtt:` group: a broker to announce the device to by MQTT discovery.
struct MqttConfig {
  std::string Host;      // required once the group is there
  int64_t Port = 1883;   // 1 to 65535
  std::string Username;  // empty: connect without a login
  std::string Password;  // sent only in the MQTT CONNECT packet; never logged
  bool TLS = false;      // verify the broker against the system's CA store
  std::string DiscoveryPrefix = "homeassistant";
  std::string BaseTopic;  // "quillet/<device id>" when the file names none
};

inline constexpr const char* kDefaultDeviceID = "pulse_ox";

struct Config {
  CameraConfig Camera;
  HomeAssistantConfig HomeAssistant;
  ProcessingConfig Processing;
  RecognitionConfig Recognition;
  LoggingConfig Logging;
  ReviewConfig Review;
  // Names this monitor: the MQTT device and its topics, and the REST entity ids
  // "sensor.<DeviceID>_spo2" and "sensor.<DeviceID>_hr". Lower-case letters, digits
  // and single underscores inside, as Home Assistant's entity ids need.
  std::string DeviceID = kDefaultDeviceID;
  // Present only when the file has a non-empty `mqtt:` group; without it nothing
  // is published over MQTT.
  std::optional<MqttConfig> MQTT;
};

// Loads the YAML file at `filename`. Fails with "failed to read config file: <reason>"
// when the file cannot be read (missing, unreadable, a directory, not a regular
// file such as a FIFO, larger than 1 MB) and "failed to parse config file: <reason>"
// when it is not the expected YAML (malformed, a key twice in one mapping, a wrong
// type, an alias, nesting deeper than 32 levels, more than 10000 values). A file that
// sets neither camera.rtsp_url nor home_assistant.url fails with "config file sets
// neither camera.rtsp_url nor home_assistant.url"; one that turns
// home_assistant.post_states off without an `mqtt:` group, so that readings would go
// nowhere, with "config file sets home_assistant.post_states: false without an mqtt:
// group, so readings would go nowhere"; and one that posts no states and names a notify
// service but no home_assistant.url with "config file sets no home_assistant.url for
// the notify service \"<service>\" (set home_assistant.notify_service: \"\" to send no
// notifications)". Unknown keys are ignored; missing
// or null keys leave their field empty, 0 or at its stated default (review.listen,
// home_assistant.post_states and notify_service).
// An integer key given with a fraction is truncated (2.5 loads as 2).
// `device_id` and the `mqtt:` group keep their defaults when missing, and are checked:
// a device id Home Assistant could not use as an entity id, a notify service name that
// is not lower-case letters, digits and underscores, an `mqtt:` group without
// a host, a port outside 1..65535, or a topic that is empty, starts or ends with "/"
// or holds an MQTT wildcard ("+", "#") fails the parse, naming the key but never the
// password.
Result<Config> LoadConfig(const std::string& filename);

// Decodes text already in memory, with the parse checks above (not the required
// keys); fails with the parse reason only.
Result<Config> ParseConfig(const std::string& text);
