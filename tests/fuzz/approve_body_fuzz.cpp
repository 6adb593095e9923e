// The body of POST /approve, as any client on the network may send it, and the
// request headers the review server decides on before it reads a body.
#include <strings.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/types.h"
#include "fuzz/fuzz_check.h"
#include "review/review_access.h"
#include "review/corrections.h"
#include "common/vitals.h"

namespace {

void CheckAccepted(const std::string& body, const Approval& a) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  FuzzExpect(json.is_object() && json.size() == 3, "an accepted body is a three-member object",
             body);
  FuzzExpect(a.Frame >= 1, "an accepted frame is at least 1");
  const VitalTraits& display = TraitsOf(a.Display);
  FuzzExpect(json["display"] == display.pageName, "the display is the one sent", body);
  FuzzExpect(InPlausibleRange(a.Display, a.Number), "an accepted number is plausible", body);
  FuzzExpect(json["number"].get<int64_t>() == a.Number && json["frame"].get<int64_t>() == a.Frame,
             "the numbers are the ones sent", body);
}

void CheckRefused(const ApprovalRefusal& r) {
  FuzzExpect(r.Status == 400 || r.Status == 404 || r.Status == 422,
             "a refused body is answered 400, 404 or 422");
  // The server sends this answer; it must be whole JSON whatever the body held.
  const std::string answer = RefusalBody(r.Message);
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  FuzzExpect(json.is_object() && json["status"] == "error" && json["message"].is_string(),
             "the refusal is a JSON error object", answer);
  FuzzExpect(answer.size() < 1024, "the refusal is short", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server reads at most 4 KB of a body.
  if (size > 4096) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseApproval(body);
  if (parsed) {
    CheckAccepted(body, *parsed);
  } else {
    CheckRefused(parsed.error());
  }

  // The same bytes as header values: C strings, as the server hands them over.
  const std::string header = body.substr(0, body.find('\0'));
  (void)OriginIsOwn(header.c_str(), "localhost:8085");
  (void)OriginIsOwn("http://localhost:8085", header.c_str());
  (void)HostIsLoopbackName(header.c_str());
  if (BasicAuthMatches(header.c_str(), "review-password")) {
    const size_t start = header.find_first_not_of(' ');
    FuzzExpect(start != std::string::npos && strncasecmp(header.c_str() + start, "basic ", 6) == 0,
               "only Basic credentials match", header);
  }
  if (auto address = ParseListenAddress(header)) {
    FuzzExpect(address->Port >= 0 && address->Port <= 65535, "a listening port is a port", header);
  }
  return 0;
}
