/*
 * Takes a correction through a row of gates: the request's method, sender and headers are judged
 * before its body is touched, then the body is read up to a limit, parsed and range-checked, and
 * only then handed to the run mode's handler. Each gate that fails yields a status and a message,
 * which ServeApproval sends as JSON and returns. Nothing is kept here between requests, so request
 * threads running at once share only what the handler itself uses.
 */
#include "review/corrections.h"

#include <civetweb.h>
#include <strings.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/format.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "review/review_access.h"
#include "review/server_answers.h"

namespace {

// The 413 message in readApprovalBody spells this number out, so the two must change together.
constexpr size_t kMaxApprovalBody = 4096;

// ---- Corrections -----------------------------------------------------------------

using Refusal = ApprovalRefusal;

// "spo2" or "hr": the displays a correction can name.
std::string displayNames(bool quoted) {
  return ListedVitals(
      [quoted](const VitalTraits& t) {
        return quoted ? "\"" + std::string(t.pageName) + "\"" : std::string(t.pageName);
      },
      "or");
}

std::string approvalShape() {
  return "the body must be {\"frame\":N,\"display\":" + displayNames(true) + ",\"number\":V}";
}

bool isInteger(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

}  // namespace

// Exactly the object the page sends, nothing more: an extra member is as likely a
// mistake as a missing one, and a correction teaches the cache for good.
tl::expected<Approval, ApprovalRefusal> ParseApproval(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check
  // catches, instead of a throw.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  // The order matters: members are looked up only once they are known to exist. Three members in
  // all, with these three names among them, leaves no room for an extra one. A number written as
  // 97.0 is parsed as floating point and so fails isInteger.
  if (json.is_discarded() || !json.is_object() || json.size() != 3 || !json.contains("frame") ||
      !json.contains("display") || !json.contains("number") || !isInteger(json["frame"]) ||
      !json["display"].is_string() || !isInteger(json["number"])) {
    return tl::make_unexpected(Refusal{400, approvalShape()});
  }
  const std::string name = json["display"].get<std::string>();
  const auto display = VitalOfPageName(name);
  if (!display) {
    // The name is the client's own text of any length, so it is cut before it is quoted back.
    return tl::make_unexpected(Refusal{
        400, "unknown display \"" + CutText(name, 40) + "\" (" + displayNames(false) + ")"});
  }
  // The parser keeps non-negative integers unsigned, so 9223372036854775808 gets this far intact;
  // the conversion to int64_t below would turn it negative.
  if (json["frame"].is_number_unsigned() && json["frame"].get<uint64_t>() > INT64_MAX) {
    return tl::make_unexpected(Refusal{404, "no row for that frame"});
  }
  Approval approval;
  approval.Frame = json["frame"].get<int64_t>();
  approval.Display = *display;
  const VitalTraits& range = TraitsOf(*display);
  const int64_t low = range.min;
  const int64_t high = range.max;
  const bool tooBig =
      json["number"].is_number_unsigned() && json["number"].get<uint64_t>() > INT64_MAX;
  // A number beyond int64_t is replaced by the first value above the range instead of being
  // converted, which could wrap it to something plausible. If high were 100, such a number would
  // become 101 and get the ordinary range refusal.
  approval.Number = tooBig ? high + 1 : json["number"].get<int64_t>();
  if (approval.Number < low || approval.Number > high) {
    return tl::make_unexpected(
        Refusal{422, Format("%s must lie between %d and %d", name, low, high)});
  }
  // Tested after the number, so frame 0 with a number out of range is answered 422, while a frame
  // too large for int64_t has already been answered 404 above.
  if (approval.Frame < 1) return tl::make_unexpected(Refusal{404, "no row for that frame"});
  return approval;
}

std::string RefusalBody(const std::string& message) {
  // A message quotes the client's text; a throw here would end the process.
  return nlohmann::json{{"status", "error"}, {"message", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool isJSONContentType(const char* header) {
  if (header == nullptr) return false;
  std::string media(header);
  // Drops any parameters, so "application/json; charset=utf-8" passes. Without a semicolon, find
  // gives npos and substr keeps the whole header.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(0, 1);
  return strcasecmp(media.c_str(), "application/json") == 0;
}

// Reads at most one byte more than the limit, so an oversized body without a
// Content-Length (chunked) is told apart without reading it all.
tl::expected<std::string, Refusal> readApprovalBody(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const Refusal tooLarge{413, "the body is larger than 4096 bytes"};
  // civetweb reports -1 when the client gave no length; that passes here, and the loop below does
  // the counting.
  if (info->content_length > static_cast<long long>(kMaxApprovalBody)) {
    return tl::make_unexpected(tooLarge);
  }
  std::string body;
  char buffer[1024];
  // A body of exactly 4096 bytes gets one more read, which either finds its end or shows that it
  // is too long. With a 1024-byte buffer, at most 5120 bytes gather before the loop stops.
  while (body.size() <= kMaxApprovalBody) {
    const int n = mg_read(conn, buffer, sizeof(buffer));
    // A read error ends the loop just as the end of the body does; an object cut off before its
    // closing brace then fails to parse and is answered 400.
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  if (body.size() > kMaxApprovalBody) return tl::make_unexpected(tooLarge);
  return body;
}

// Who may send a correction, before anything of it is read.
std::optional<Refusal> approvalRefusedFor(mg_connection* conn, const ApproveHandler& approve,
                                          bool passwordSet, bool loopback) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (std::strcmp(info->request_method, "POST") != 0) return Refusal{405, "use POST"};
  if (!loopback && !passwordSet) {
    return Refusal{403, "corrections from another machine need review.password to be set"};
  }
  if (!OriginIsOwn(mg_get_header(conn, "Origin"), mg_get_header(conn, "Host"))) {
    return Refusal{403, "corrections are accepted only from the review page itself"};
  }
  // A foreign name pointed at this machine gives an Origin and a Host that agree with each other,
  // so the Host is also checked by itself. Clients elsewhere address this machine by other names,
  // hence the loopback condition.
  if (loopback && !HostIsLoopbackName(mg_get_header(conn, "Host"))) {
    return Refusal{403, "corrections on this machine must address it as localhost"};
  }
  // An HTML form cannot send this type, and a script from another origin needs a CORS preflight
  // before it may.
  if (!isJSONContentType(mg_get_header(conn, "Content-Type"))) {
    return Refusal{415, "the Content-Type must be application/json"};
  }
  // Calling an empty std::function throws, so this check is what lets ServeApproval call approve
  // without testing it.
  if (!approve) return Refusal{503, "corrections cannot be stored in this run"};
  return std::nullopt;
}

}  // namespace

int ServeApproval(mg_connection* conn, const ApproveHandler& approve, bool passwordSet,
                  bool loopback) {
  const std::string allow = "Allow: POST\r\n";
  if (auto refusal = approvalRefusedFor(conn, approve, passwordSet, loopback)) {
    // HTTP requires an Allow header with a 405, so that status alone carries it.
    return SendRefusal(conn, refusal->Status, refusal->Message, refusal->Status == 405 ? allow : "");
  }
  auto body = readApprovalBody(conn);
  if (!body) return SendRefusal(conn, body.error().Status, body.error().Message);
  auto approval = ParseApproval(*body);
  if (!approval) return SendRefusal(conn, approval.error().Status, approval.error().Message);

  auto stored = approve(*approval);
  if (!stored) {
    // The kind picks the status. An unknown frame is answered without a log line; the other
    // failures are logged as warnings, with the handler's message passed through OutsideText
    // first.
    if (stored.error().Kind == ApprovalFailure::UnknownFrame) {
      return SendRefusal(conn, 404, Format("no row for frame %d", approval->Frame));
    }
    if (stored.error().Kind == ApprovalFailure::Contradicted) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "Review: frame %d %s correction to %d refused: %s", approval->Frame,
                 std::string(TraitsOf(approval->Display).label), approval->Number,
                 OutsideText(stored.error().message));
      return SendRefusal(conn, 409, stored.error().message);
    }
    // Only NotStored is left by now, hence the 500.
    logMessage(LogTarget::Both, LogLevel::Warning, "Review: frame %d %s not corrected: %s",
               approval->Frame, std::string(TraitsOf(approval->Display).label),
               OutsideText(stored.error().message));
    return SendRefusal(conn, 500, "the correction could not be stored: " + stored.error().message);
  }
  logMessage(LogTarget::Both, LogLevel::Info, "✏️  Review: frame %d %s corrected to %d",
             approval->Frame, std::string(TraitsOf(approval->Display).label), approval->Number);
  return SendJSON(conn, 200, {{"status", "ok"}});
}

int SendRefusal(mg_connection* conn, int status, const std::string& message,
                const std::string& extraHeaders) {
  SendText(conn, status, "application/json", RefusalBody(message), extraHeaders);
  return status;
}
