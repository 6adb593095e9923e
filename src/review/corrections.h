// Corrections typed on the review page: POST /approve with
// {"frame":N,"display":"spo2"|"hr","number":V} (the display value's page name) hands a
// checked correction to the run mode's ApproveHandler and answers {"status":"ok"}, or a
// 4xx/5xx with {"status":"error","message":...}. Refused: another method (405); a
// client that is not on loopback when no password is set (403); an Origin other than
// the page's own, or, from loopback, a Host that is not a loopback name (403: no
// cross-site or DNS-rebinding writes from a browser); a Content-Type other than JSON
// (415); a body over 4 KB (413); a body that is not exactly that object, or an unknown
// display (400); a number outside the display's plausible range (422); a frame
// without a row (404); a number the crop itself contradicts (409, the handler's message,
// as "the display reads 97 here"). Every accepted correction logs
// "✏️  Review: frame <n> <SpO2|HR> corrected to <v>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "common/vitals.h"

struct mg_connection;

// A correction checked for form and range, for the run mode to store.
struct Approval {
  int64_t Frame = 0;
  Vital Display = Vital::SpO2;
  int64_t Number = 0;
};

enum class ApprovalFailure {
  UnknownFrame,  // no row (or no crop) for that frame: answered 404
  NotStored,     // the row exists but the correction could not be kept: answered 500
  Contradicted,  // the crop itself shows otherwise: answered 409 with the message
};
struct ApprovalError {
  ApprovalFailure Kind = ApprovalFailure::NotStored;
  std::string message;
};

// Why a correction is turned away: the HTTP status and the message of the answer.
struct ApprovalRefusal {
  int Status = 400;
  std::string Message;
};

// Reads an /approve body, which must be exactly {"frame":N,"display":"spo2"|"hr",
// "number":V}: 400 for any other shape or an unknown display, 422 for a number outside
// the display's plausible range, 404 for a frame below 1 or beyond 64 bits. The body
// comes from any client; the refusal's message is fit for a JSON answer whatever it
// holds.
tl::expected<Approval, ApprovalRefusal> ParseApproval(const std::string& body);

// The answer body of a refusal: {"status":"error","message":<message>}. Bytes of
// `message` that are not UTF-8 are replaced rather than refused.
std::string RefusalBody(const std::string& message);

// Stores one correction. Called on the server's request threads, possibly several at
// once, so it must do its own locking; everything it uses must outlive
// the ReviewServer's stop.
using ApproveHandler = std::function<tl::expected<void, ApprovalError>(const Approval&)>;

// Answers one request for /approve from a client the server has already let in
// (`loopback`: it is on this machine; `passwordSet`: review.password is set). Returns
// the status sent.
int ServeApproval(mg_connection* conn, const ApproveHandler& approve, bool passwordSet,
                  bool loopback);

// Answers with RefusalBody(message) as JSON and returns `status`.
int SendRefusal(mg_connection* conn, int status, const std::string& message,
                const std::string& extraHeaders = "");
