// The web server that offers the review/ directory of the working directory to a
// browser, and takes corrections typed on the review page.
//
// Its routing: /approve goes to the corrections (review/corrections.h), /healthz and
// /metrics to the health requests (review/health_requests.h), everything else to the
// static files under review/ (review/static_files.h).
//
// Health: /healthz and /metrics follow the page's rules below: a password, when set, is
// asked of them too.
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
#include "review/corrections.h"
#include "review/picture_demand.h"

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
  // Told of every request for the page and its picture, so that the loop draws the
  // picture only while someone looks (review/picture_demand.h); borrowed, it must
  // outlive the ReviewServer's stop. Absent: nobody is told.
  PictureDemand* Picture = nullptr;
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
