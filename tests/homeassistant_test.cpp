#include "homeassistant.h"

#include <gtest/gtest.h>

#include "support/ha_standin.h"

TEST(HomeAssistantStandInTest, Smoke) {
  hastandin::HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config;
  config.HomeAssistant.URL = ha.url();
  config.HomeAssistant.Token = ha.token();
  auto r = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
  EXPECT_TRUE(r) << r.error().message;
}
