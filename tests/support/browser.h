// Runs the headless-Chromium drivers in tests/browser against a served page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Why the browser tests cannot run on this machine (no Debian chromium, python3 or
// python3-websocket), or empty when they can. Tests GTEST_SKIP with it.
std::string BrowserMissing();

struct BrowserRun {
  int status = -1;      // the driver's exit status; 0 when it collected its observations
  std::string output;   // its standard output (the JSON) or its complaint
  nlohmann::json seen;  // the parsed observations; discarded when the output is no JSON
};

// Runs tests/browser/<script> with the Chromium path and `args`, killed after 120 s.
// Arguments are passed to the shell quoted.
BrowserRun RunBrowserScript(const std::string& script, const std::vector<std::string>& args);
