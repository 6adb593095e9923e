#include "common/placeholders.h"

Placeholders PlaceholdersIn(const Config& config) {
  Placeholders found;
  found.cameraURL = config.Camera.RTSPURL == kExampleCameraURL;
  found.token = config.HomeAssistant.Token == kExampleToken;
  return found;
}
