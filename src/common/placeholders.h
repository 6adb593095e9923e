// The example configuration's stand-in values, so that a config.yaml copied from
// config.example.yaml and not yet edited says so at start, instead of retrying an
// address that is no camera every 5 s or posting with a token that is none.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

// As config.example.yaml writes them.
inline constexpr const char* kExampleCameraURL = "rtsp://user:password@192.168.1.50:554/stream1";
inline constexpr const char* kExampleToken = "<long-lived access token>";

struct Placeholders {
  // "camera.rtsp_url is still the example's address": nothing is connected to it.
  bool cameraURL = false;
  // The token was not replaced: every post would be refused.
  bool token = false;
};

Placeholders PlaceholdersIn(const Config& config);
