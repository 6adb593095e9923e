// The operator's configuration file, config.yaml.
#pragma once

#include <cstdint>
#include <string>

#include "types.h"

struct CameraConfig {
  std::string RTSPURL;  // may carry user:password; never log it unmasked
};

struct HomeAssistantConfig {
  std::string URL;    // base URL, used exactly as written
  std::string Token;  // bearer token; only ever sent in the Authorization header
};

// Accepted and stored; nothing reads them.
struct ProcessingConfig {
  int64_t SampleInterval = 0;
  int64_t ChangeThresholdPercent = 0;
  int64_t MaxDriftSeconds = 0;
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

struct Config {
  CameraConfig Camera;
  HomeAssistantConfig HomeAssistant;
  ProcessingConfig Processing;
  LoggingConfig Logging;
  ReviewConfig Review;
};

// Loads the YAML file at `filename`. Fails with "failed to read config file: <reason>"
// when the file cannot be read and "failed to parse config file: <reason>" when it is
// not the expected YAML (malformed, a key twice in one mapping, a wrong type). Unknown
// keys are ignored; missing or null keys leave their field empty, 0 or at its stated
// default (review.listen). An integer key given with a fraction is truncated (2.5 loads
// as 2).
Result<Config> LoadConfig(const std::string& filename);

// The same, from text already in memory; fails with the parse reason only.
Result<Config> ParseConfig(const std::string& text);
