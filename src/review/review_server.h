// The web server that offers the review/ directory of the working directory to a
// browser, and takes corrections typed on the review page.
//
// Files: an ordinary static file server (content types, a generated listing for a
// directory without index.html, not-found for anything else, range and conditional
// requests). Nothing outside review/ is ever read: `..` in any encoding, NUL bytes,
// dotfiles and symlinks that resolve outside review/ are answered with not-found, and a
// listing leaves such entries out.
//
// Corrections: POST /approve with {"frame":N,"display":"spo2"|"hr","number":V} (the
// display value's page name) hands a checked correction to the run mode's
// ApproveHandler and answers {"status":"ok"}, or a 4xx/5xx with
// {"status":"error","message":...}. Refused: another method (405); a client that is not
// on loopback when no password is set (403); an Origin other than the page's own, or,
// from loopback, a Host that is not a loopback name (403: no cross-site or
// DNS-rebinding writes from a browser); a Content-Type other than JSON
// (415); a body over 4 KB (413); a body that is not exactly that object, or an unknown
// display (400); a number outside the display's plausible range (422); a frame
// without a row (404); a number the crop itself contradicts (409, the handler's message,
// as "the display reads 97 here"). Every accepted correction logs
// "✏️  Review: frame <n> <SpO2|HR> corrected to <v>".
//
// Health: GET (or HEAD) /healthz and /metrics answer from the run's MonitorHealth
// (200 or 503 with a small JSON; the Prometheus text format), another method 405.
// They follow the page's rules below: a password, when set, is asked of them too.
//
// Who may connect: with a password set, every request from a client that is not on
// loopback needs HTTP Basic authentication with it (any user name; compared in
// constant time; never logged), else 401. No client address may hold more than a few
// connections at once (the newest beyond that are closed), and a request must arrive
// whole within a few seconds, so idle or slow connections cannot starve a real client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/health.h"
#include "review/html_report.h"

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

struct ReviewServerOptions {
  // "[IPv4 address or localhost]:port" or a bare port: ":8085" and "8085" are every
  // interface. The environment variable QUILLET_REVIEW_PORT, in the same forms,
  // overrides it (tests use "127.0.0.1:0": any free port on loopback).
  std::string Listen = ":8085";
  // Empty: no authentication, and corrections only from loopback.
  std::string Password;
  // Absent: /approve answers 503, as nothing could store a correction.
  ApproveHandler Approve;
  // What GET /healthz and GET /metrics report (review/health_endpoints.h); borrowed,
  // it must outlive the ReviewServer's stop. Absent: both are not-found.
  const MonitorHealth* Health = nullptr;
  // Which client addresses count as this machine. Absent: 127.0.0.0/8 and ::1.
  std::function<bool(std::string_view address)> IsLoopback;
  // Open connections one client address may hold; the newest beyond it are closed.
  int MaxConnectionsPerClient = 8;
};

// A running review server: it serves from background threads until its owner stops
// it or lets it go. Built by the run mode, which holds it for the run.
class ReviewServer {
 public:
  struct Running;

  // Opens the listening socket and serves from background threads, then logs
  // "🌐 Review server running at http://<host>:<port>/review.html" with the address it
  // really bound (localhost when it listens on every interface, where it also warns
  // if no password is set). When it cannot listen (port taken, a bad address) it logs
  // "Review server error: <reason>" and gives no server; the rest of the program
  // carries on without one.
  static std::unique_ptr<ReviewServer> Start(const ReviewServerOptions& options = {});
  // Stops it.
  ~ReviewServer();
  ReviewServer(const ReviewServer&) = delete;
  ReviewServer& operator=(const ReviewServer&) = delete;

  // Closes the listener and every open connection without waiting for requests in
  // progress to finish, then returns. A second stop has no effect.
  void Stop();
  // The TCP port it listens on, or 0 once stopped. Lets tests that asked for port 0
  // find the server.
  int Port() const;

 private:
  explicit ReviewServer(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};
