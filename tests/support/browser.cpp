#include "support/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

const char* const kChromium = "/usr/bin/chromium";
// Debian's python3-websocket belongs to the system interpreter, whatever is on PATH.
const char* const kPython = "/usr/bin/python3";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int run(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) output->append(buf, n);
  const int raw = ::pclose(pipe);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace

std::string BrowserMissing() {
  if (::access(kChromium, X_OK) != 0) return std::string("no ") + kChromium + " (Debian chromium)";
  if (::access(kPython, X_OK) != 0) return std::string("no ") + kPython;
  std::string ignored;
  if (run(std::string(kPython) + " -c 'import websocket' 2>/dev/null", &ignored) != 0) {
    return "python3-websocket (Debian) is not installed";
  }
  return "";
}

BrowserRun RunBrowserScript(const std::string& script, const std::vector<std::string>& args) {
  std::string command = "timeout -k 5 120 " + std::string(kPython) + " " +
                        quoted(std::string(QUILLET_SOURCE_DIR) + "/tests/browser/" + script) + " " +
                        kChromium;
  for (const auto& a : args) command += " " + quoted(a);
  BrowserRun result;
  result.status = run(command, &result.output);
  result.seen = nlohmann::json::parse(result.output, nullptr, false);
  return result;
}
