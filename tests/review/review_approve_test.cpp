// Corrections, passwords and floods: the review server over real sockets on loopback.
// A client bound to 127.0.0.2 (or .3, .4) plays a machine on the network; only
// 127.0.0.1 counts as this machine here.

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "review/page_frame.h"
#include "review/review_rows.h"
#include "review/review_server.h"
#include "support/browser.h"
#include "support/capture.h"
#include "support/raw_http.h"
#include "review/corrections.h"

using namespace rawhttp;
using namespace std::chrono_literals;

namespace {

// Serves as both the server's configured password and the secret put into test credentials, so the
// two match unless a case alters one deliberately.
const char* const kPassword = "s3cret-pass";
const char* const kStranger = "127.0.0.2";

// Expects user and password already joined by a colon, as in "nurse:s3cret-pass". GLib allocates
// the encoded text, so it is released with g_free. The result is a whole header line ending in
// CRLF, ready to be appended to other headers.
std::string basicAuth(const std::string& credentials) {
  std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(credentials.data()), credentials.size()),
      &g_free);
  return std::string("Authorization: Basic ") + encoded.get() + "\r\n";
}

// review/ with a page and a started server whose handler knows frames 7, 8 (never
// stored) and 9 (its crop shows 97, whatever is typed), and records what it stored.
class ApproveTest : public ::testing::Test {
 protected:
  // Each test calls this itself, because some need a password and one opens its log capture first.
  // A failed ASSERT here returns only from this helper and does not stop the calling test.
  void start(const std::string& password = "") {
    std::filesystem::create_directory("review");
    ASSERT_TRUE(initReviewHTML());
    ReviewServerOptions options;
    options.Password = password;
    options.IsLoopback = [](std::string_view address) { return address == "127.0.0.1"; };
    // Stands in for the real correction handler. Frames 8 and 9 fail before anything is recorded,
    // so stored_ grows only for frame 7. For that frame any number is taken, since the
    // contradiction is tied to frame 9 alone.
    options.Approve = [this](const Approval& a) -> tl::expected<void, ApprovalError> {
      if (a.Frame == 8) {
        return tl::make_unexpected(ApprovalError{ApprovalFailure::NotStored, "disk full"});
      }
      if (a.Frame == 9) {
        return tl::make_unexpected(
            ApprovalError{ApprovalFailure::Contradicted, "the display reads 97 here"});
      }
      if (a.Frame != 7)
        return tl::make_unexpected(ApprovalError{ApprovalFailure::UnknownFrame, ""});
      // The server may call the handler on its own threads while the test reads the list, so both
      // sides take mu_.
      std::lock_guard<std::mutex> lock(mu_);
      stored_.push_back(a);
      return {};
    };
    server_ = ReviewServer::Start(options);
    // A server that failed to start leaves port 0, so the next check reports the failure instead
    // of a null pointer being followed.
    port_ = server_ ? server_->Port() : 0;
    ASSERT_GT(port_, 0);
  }
  // The handler captures this fixture and uses mu_ and stored_. Both are declared after server_,
  // so they would be destroyed before it. Ending the server here keeps a late request from
  // reaching members that are already gone.
  void TearDown() override { server_.reset(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so callers can inspect it without holding mu_.
  std::vector<Approval> stored() {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
  }

  // A request to /approve with the given parts; Content-Length unless chunked.
  std::string approve(const std::string& body, const std::string& headers,
                      const std::string& method = "POST", const std::string& hostHeader = "",
                      const std::string& from = "127.0.0.1") {
    // An empty hostHeader means the server's own address and port. Cases that test the host check
    // pass another name instead.
    std::string request =
        method + " /approve HTTP/1.1\r\nHost: " + (hostHeader.empty() ? host() : hostHeader) +
        "\r\n" + headers;
    // A chunked body carries its own length, so Content-Length is added only when the headers
    // announce no Transfer-Encoding. The caller must then pass a body already framed by chunked().
    if (headers.find("Transfer-Encoding") == std::string::npos) {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return RawRequest(port_, request + "Connection: close\r\n\r\n" + body, from);
  }

  ScopedTempDir work_;
  std::unique_ptr<ReviewServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Approval> stored_;
};

const std::string kJSON = "Content-Type: application/json\r\n";

// Frames the body as one chunk: its size in hexadecimal, the data, then the zero-size chunk that
// ends the message. For 5000 spaces plus the 40-byte correction, the size line is "13b0", which is
// 5040.
std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// Each case must be answered with its own status and a JSON error, while nothing is stored. The
// log is captured over the whole loop and checked once at the end.
TEST_F(ApproveTest, RefusesEverythingButTheCorrectionItself) {
  start();
  // This body is valid in itself, so the cases that reuse it can be refused only for their method,
  // headers or size.
  const std::string good = R"({"frame":7,"display":"spo2","number":97})";
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    std::string method;
    std::string hostHeader;
    int status;
    // An empty fragment is found in any text, so those cases check the status and the answer's
    // shape but not the wording.
    const char* message;  // a fragment of the answer's message
  };
  // Host and Origin will carry this same foreign name with the right port. A check that only
  // compared the two would let it through, so the case shows that the name itself must be
  // acceptable.
  const std::string rebound = "evil.example:" + std::to_string(port_);
  // Range cases sit one step outside the limits: 49 and 101, 29 and 221. The number
  // 18446744073709551615 exceeds a signed 64-bit integer and must still be answered as out of
  // range or as an unknown frame, not wrap to -1. In the long name, 39 letters put the two-byte
  // character at bytes 40 and 41, so a cut after byte 40 would split it.
  const Case cases[] = {
      {"GET", "", "", "GET", "", 405, "use POST"},
      {"PUT", good, kJSON, "PUT", "", 405, "use POST"},
      {"no Content-Type", good, "", "POST", "", 415, "application/json"},
      {"text/plain", good, "Content-Type: text/plain\r\n", "POST", "", 415, "application/json"},
      {"form", good, "Content-Type: application/x-www-form-urlencoded\r\n", "POST", "", 415, ""},
      {"jsonx", good, "Content-Type: application/jsonx\r\n", "POST", "", 415, ""},
      {"over 4 KB", std::string(4097, ' ') + good, kJSON, "POST", "", 413, "4096"},
      {"over 4 KB chunked", chunked(std::string(5000, ' ') + good),
       kJSON + "Transfer-Encoding: chunked\r\n", "POST", "", 413, "4096"},
      {"not JSON", "frame=7&number=97", kJSON, "POST", "", 400, "must be"},
      {"empty", "", kJSON, "POST", "", 400, "must be"},
      {"array", R"([7,"spo2",97])", kJSON, "POST", "", 400, "must be"},
      {"missing number", R"({"frame":7,"display":"spo2"})", kJSON, "POST", "", 400, "must be"},
      {"extra member", R"({"frame":7,"display":"spo2","number":97,"x":1})", kJSON, "POST", "", 400,
       "must be"},
      {"frame as text", R"({"frame":"7","display":"spo2","number":97})", kJSON, "POST", "", 400,
       "must be"},
      {"fraction", R"({"frame":7,"display":"spo2","number":97.5})", kJSON, "POST", "", 400,
       "must be"},
      {"number as text", R"({"frame":7,"display":"spo2","number":"97"})", kJSON, "POST", "", 400,
       "must be"},
      {"display spelled as the label", R"({"frame":7,"display":"SpO2","number":97})", kJSON, "POST",
       "", 400, "unknown display \"SpO2\""},
      {"unknown display", R"({"frame":7,"display":"temp","number":37})", kJSON, "POST", "", 400,
       "unknown display"},
      // The name is quoted cut short; a cut inside a character must not end the server.
      {"long display name cut inside a character",
       R"({"frame":7,"display":")" + std::string(39, 'a') + "\xc3\xa9" + R"(","number":97})", kJSON,
       "POST", "", 400, "unknown display \"aaaa"},
      {"SpO2 below 50", R"({"frame":7,"display":"spo2","number":49})", kJSON, "POST", "", 422,
       "spo2 must lie between 50 and 100"},
      {"SpO2 above 100", R"({"frame":7,"display":"spo2","number":101})", kJSON, "POST", "", 422,
       "between 50 and 100"},
      {"HR below 30", R"({"frame":7,"display":"hr","number":29})", kJSON, "POST", "", 422,
       "hr must lie between 30 and 220"},
      {"HR above 220", R"({"frame":7,"display":"hr","number":221})", kJSON, "POST", "", 422,
       "between 30 and 220"},
      {"huge number", R"({"frame":7,"display":"hr","number":18446744073709551615})", kJSON, "POST",
       "", 422, "between"},
      {"unknown frame", R"({"frame":999,"display":"hr","number":70})", kJSON, "POST", "", 404,
       "no row for frame 999"},
      {"frame 0", R"({"frame":0,"display":"hr","number":70})", kJSON, "POST", "", 404, "no row"},
      {"negative frame", R"({"frame":-3,"display":"hr","number":70})", kJSON, "POST", "", 404,
       "no row"},
      {"huge frame", R"({"frame":18446744073709551615,"display":"hr","number":70})", kJSON, "POST",
       "", 404, "no row"},
      {"foreign Origin", good, kJSON + "Origin: http://evil.example\r\n", "POST", "", 403,
       "review page itself"},
      {"null Origin", good, kJSON + "Origin: null\r\n", "POST", "", 403, "review page itself"},
      {"Origin on another port", good, kJSON + "Origin: http://127.0.0.1:1\r\n", "POST", "", 403,
       "review page itself"},
      {"a name rebound to this machine", good, kJSON + "Origin: http://" + rebound + "\r\n", "POST",
       rebound, 403, "localhost"},
      {"cannot be stored", R"({"frame":8,"display":"hr","number":70})", kJSON, "POST", "", 500,
       "disk full"},
      {"contradicted by the display", R"({"frame":9,"display":"spo2","number":96})", kJSON, "POST",
       "", 409, "the display reads 97 here"},
  };
  StdoutCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = approve(c.body, c.headers, c.method, c.hostHeader);
    // Stops at the first wrong status, because the checks below assume an error answer of the
    // expected kind.
    ASSERT_EQ(StatusOf(r), c.status) << r.substr(0, 400);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    // With exceptions switched off, malformed JSON yields a discarded value, which then fails the
    // object check with the raw answer printed.
    const auto answer = nlohmann::json::parse(BodyOf(r), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r;
    // Exactly two members, so an answer that carries extra details fails too.
    EXPECT_EQ(answer.size(), 2u) << answer.dump();
    EXPECT_EQ(answer["status"], "error");
    EXPECT_NE(answer["message"].get<std::string>().find(c.message), std::string::npos)
        << answer.dump();
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_EQ(HeaderOf(r, "Allow"), "POST");
    }
  }
  const std::string out = capture.Finish();
  // Frames 8 and 9 do get as far as the handler, which supplies their messages, but it returns an
  // error before recording them.
  EXPECT_TRUE(stored().empty()) << "no refused correction reaches the handler";
  EXPECT_EQ(out.find("corrected to"), std::string::npos) << out;
  EXPECT_NE(out.find(" W Review: frame 8 HR not corrected: disk full"), std::string::npos) << out;
  EXPECT_NE(
      out.find(" W Review: frame 9 SpO2 correction to 96 refused: the display reads 97 here\n"),
      std::string::npos)
      << out;
  const std::string contradicted = approve(R"({"frame":9,"display":"spo2","number":96})", kJSON);
  // Compares the whole body. The JSON library sorts object members by key, which is why "message"
  // comes before "status".
  EXPECT_EQ(BodyOf(contradicted), R"({"message":"the display reads 97 here","status":"error"})");
  EXPECT_EQ(StatusOf(Get(port_, "/review.html")), 200) << "serving goes on";
}

// The accepted numbers are the ends of both ranges, 50 and 100, 30 and 220, so the limits are
// shown to be inclusive. The cases also vary member order, spacing, a charset parameter and an
// Origin that matches the Host.
TEST_F(ApproveTest, AcceptsACorrectionLogsItAndAnswersOk) {
  start();
  struct Case {
    std::string body;
    std::string headers;
    std::string hostHeader;
    Vital display;
    int64_t number;
  };
  const std::string localhost = "localhost:" + std::to_string(port_);
  const Case cases[] = {
      {R"({"frame":7,"display":"spo2","number":50})", kJSON, "", Vital::SpO2, 50},
      {R"({"frame":7,"display":"spo2","number":100})",
       "Content-Type: application/json; charset=utf-8\r\n", "", Vital::SpO2, 100},
      {R"({"display":"hr","number":30,"frame":7})", kJSON + "Origin: http://" + host() + "\r\n", "",
       Vital::HR, 30},
      {R"( {"frame": 7, "display": "hr", "number": 220} )",
       kJSON + "Origin: http://" + localhost + "\r\n", localhost, Vital::HR, 220},
  };
  StdoutCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string r = approve(c.body, c.headers, "POST", c.hostHeader);
    ASSERT_EQ(StatusOf(r), 200) << r;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(BodyOf(r), R"({"status":"ok"})");
  }
  // Comparing the complete list catches a missing, repeated or reordered message as well as a
  // wrong one.
  const auto lines = LogMessages(capture.Finish());
  const std::vector<std::string> want = {"✏️  Review: frame 7 SpO2 corrected to 50",
                                         "✏️  Review: frame 7 SpO2 corrected to 100",
                                         "✏️  Review: frame 7 HR corrected to 30",
                                         "✏️  Review: frame 7 HR corrected to 220"};
  EXPECT_EQ(lines, want);
  const auto got = stored();
  ASSERT_EQ(got.size(), 4u);
  // Requests are sent one after another, so the stored corrections line up with the cases by
  // index.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Frame, 7);
    EXPECT_EQ(got[i].Display, cases[i].display);
    EXPECT_EQ(got[i].Number, cases[i].number);
  }
}

// Reading and correcting are separate rights here: the same outside address gets the page but is
// refused the correction. The status is 403, since without a configured password there are no
// credentials to ask for, and the message names the setting that matters.
TEST_F(ApproveTest, WithoutAPasswordStrangersReadButCannotCorrect) {
  start();
  const std::string page = Get(port_, "/review.html", "", kStranger);
  EXPECT_EQ(StatusOf(page), 200) << page.substr(0, 300);
  const std::string r =
      approve(R"({"frame":7,"display":"spo2","number":97})", kJSON, "POST", "", kStranger);
  EXPECT_EQ(StatusOf(r), 403) << r;
  EXPECT_NE(BodyOf(r).find("review.password"), std::string::npos) << r;
  EXPECT_TRUE(stored().empty());
}

TEST_F(ApproveTest, WithAPasswordStrangersMustGiveIt) {
  // Opened before the server starts, so the password check at the end covers the startup messages
  // too.
  StdoutCapture capture;
  start(kPassword);
  const std::string good = R"({"frame":7,"display":"hr","number":64})";
  struct Case {
    const char* name;
    std::string from;
    std::string auth;
    int pageStatus;
    int approveStatus;
  };
  // Only the part after the colon counts: any user name goes with the right password, even an
  // empty one, while the password given as the user name fails. The local address needs no
  // credentials at all.
  const Case cases[] = {
      {"stranger without credentials", kStranger, "", 401, 401},
      {"stranger with a wrong password", kStranger, basicAuth(std::string("nurse:") + "wrong"), 401,
       401},
      {"stranger with the password as user name", kStranger,
       basicAuth(std::string(kPassword) + ":"), 401, 401},
      {"stranger with a Bearer token", kStranger,
       std::string("Authorization: Bearer ") + kPassword + "\r\n", 401, 401},
      {"stranger with the password", kStranger, basicAuth(std::string("nurse:") + kPassword), 200,
       200},
      {"stranger with the password and no user", kStranger, basicAuth(std::string(":") + kPassword),
       200, 200},
      {"this machine without credentials", "127.0.0.1", "", 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/review.html", "/", "/missing.png"}) {
      const std::string r = Get(port_, target, c.auth, c.from);
      // A missing file is reported as 404 only to a client that is let in. Others get 401 for it
      // as for real pages, so the answer does not reveal which files exist.
      const int want =
          c.pageStatus == 200 && std::string(target) == "/missing.png" ? 404 : c.pageStatus;
      EXPECT_EQ(StatusOf(r), want) << target << "\n" << r.substr(0, 300);
      if (want == 401) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(HeaderOf(r, "WWW-Authenticate").rfind("Basic realm=", 0), 0u) << r;
        EXPECT_EQ(r.find("Pulse-Ox"), std::string::npos) << "nothing of the page";
      }
    }
    const std::string r = approve(good, kJSON + c.auth, "POST", "", c.from);
    EXPECT_EQ(StatusOf(r), c.approveStatus) << r;
    if (c.approveStatus == 401) {
      EXPECT_EQ(nlohmann::json::parse(BodyOf(r), nullptr, false)["status"], "error") << r;
      EXPECT_FALSE(HeaderOf(r, "WWW-Authenticate").empty());
    }
  }
  // Of the seven cases, three are let in: the right password with a user, the right password
  // without one, and the local address. Each stores one correction.
  EXPECT_EQ(stored().size(), 3u);
  const std::string out = capture.Finish();
  EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password is never logged";
  // A password that was tried and refused must stay out of the log as well.
  EXPECT_EQ(out.find("wrong"), std::string::npos);
}

// The count of `sockets` the server has closed, waiting up to `limit` for `want` of them.
size_t closedByServer(std::vector<Socket>& sockets, size_t want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<bool> closed(sockets.size(), false);
  size_t count = 0;
  // The target ends the wait but does not cap the result. Each pass looks at all sockets, so more
  // than `want` can be returned, and tests that compare for equality notice surplus closings seen
  // in that pass.
  while (count < want && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < sockets.size(); ++i) {
      // A closed socket stays readable, so without this mark it would be counted again on each
      // pass.
      if (closed[i]) continue;
      pollfd p{sockets[i].fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char byte;
        // Being readable does not prove closure, since the server may have sent an answer. Zero
        // means end of stream and a negative value an error such as a reset. A byte that does
        // arrive is consumed, which lets later passes reach the end behind it.
        if (::recv(sockets[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          closed[i] = true;
          ++count;
        }
      }
    }
    // Polling no descriptors is a plain 50 ms sleep. It is skipped once the target is reached.
    if (count < want) ::poll(nullptr, 0, 50);
  }
  return count;
}

// Holds 354 connections open from two addresses, 254 silent and 100 with unfinished requests,
// while a client at a third address asks for the page.
TEST_F(ApproveTest, IdleAndSlowFloodsDoNotLockOutARealClient) {
  start();
  std::vector<Socket> idle;
  for (int i = 0; i < 254; ++i) {
    idle.push_back(ConnectTo(port_, "127.0.0.3"));
    ASSERT_GE(idle.back().fd, 0) << "connection " << i;
  }
  std::vector<Socket> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(ConnectTo(port_, "127.0.0.4"));
    ASSERT_GE(slow.back().fd, 0);
    // The headers lack the blank line that ends them, so the server keeps waiting for the rest of
    // the request.
    SendAll(slow.back().fd, "GET /review.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 3; ++i) {
    const std::string r = Get(port_, "/review.html");
    ASSERT_EQ(StatusOf(r), 200) << "request " << i << " of a real client: " << r.substr(0, 200);
    // No rows have been written in this test, so the page is just its head.
    EXPECT_EQ(BodyOf(r), std::string(ReviewHTMLHead()));
  }
  // Each flooding address keeps only a handful of connections.
  EXPECT_GE(closedByServer(idle, idle.size() - 8, 20s), idle.size() - 8);
  // With 100 slow connections, at least 92 must be closed. More is acceptable, because the request
  // time limit can also end those within a client's share.
  EXPECT_GE(closedByServer(slow, slow.size() - 8, 20s), slow.size() - 8);
}

// Whether the server has closed `socket`, without waiting.
bool closedNow(const Socket& socket) {
  // Peeking leaves received data in place, so this can be asked repeatedly without changing what a
  // later read sees. A socket with nothing to read counts as open.
  pollfd p{socket.fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(socket.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// The server has been quiet since it started, so nothing watches its connections until
// the first one opens. An idle burst from one address must still be cut to its share
// well before the request time limit (5 s) would end it, its share kept open; and so
// must the next burst, after the first has gone and the server is quiet again.
// (Each burst from an address of its own: the server may still hold the last burst's
// connections for a moment after their client closed them, and counts them.)
TEST_F(ApproveTest, ABurstAfterAQuietSpellIsCutToItsShareAtOnce) {
  start();
  for (int burst = 0; burst < 2; ++burst) {
    const std::string from = "127.0.0." + std::to_string(5 + burst);
    std::vector<Socket> sockets;
    // Twelve connections against a share of eight leave four to be closed.
    for (int i = 0; i < 12; ++i) {
      sockets.push_back(ConnectTo(port_, from));
      ASSERT_GE(sockets.back().fd, 0) << "connection " << i;
    }
    // The wait of 3 s is shorter than the 5 s request limit, so closings seen here come from the
    // share and not from that limit.
    EXPECT_EQ(closedByServer(sockets, 4, 3s), 4u) << "burst " << burst;
    // Which four is not pinned: socket inode numbers, by which the newest are told, come
    // from per-processor batches, so sockets accepted on different processors can
    // number out of order.
    int open = 0;
    for (const Socket& s : sockets) open += closedNow(s) ? 0 : 1;
    EXPECT_EQ(open, 8) << "burst " << burst << ": its share stays open";
    // Drops the client's side of the burst, so that the next round begins after the server has
    // become quiet again.
    sockets.clear();
    ASSERT_EQ(StatusOf(Get(port_, "/review.html")), 200) << "a real client after the burst";
  }
}

// A client beyond its share loses its newest connections, however the kernel numbered
// them: the ones the warden already let stay are older than any that came after.
TEST_F(ApproveTest, TheConnectionsBeyondTheShareThatGoAreTheNewest) {
  start();
  std::vector<Socket> first;
  // Nine is one more than the share of eight, so a single closing proves that the connections have
  // been examined. Which of the nine goes is left open.
  for (int i = 0; i < 9; ++i) {
    first.push_back(ConnectTo(port_, "127.0.0.7"));
    ASSERT_GE(first.back().fd, 0) << "connection " << i;
  }
  ASSERT_EQ(closedByServer(first, 1, 3s), 1u) << "the warden has seen the first nine";
  std::vector<Socket> later;
  // With eight already kept, none of these four fits into the share, so all of them must go.
  for (int i = 0; i < 4; ++i) {
    later.push_back(ConnectTo(port_, "127.0.0.7"));
    ASSERT_GE(later.back().fd, 0) << "connection " << i;
  }
  EXPECT_EQ(closedByServer(later, 4, 3s), 4u) << "the four that came later go";
  int open = 0;
  for (const Socket& s : first) open += closedNow(s) ? 0 : 1;
  // Nine were opened and one was closed earlier. Any further loss would mean that an older
  // connection was given up in favour of a newer one.
  EXPECT_EQ(open, 8) << "the eight kept before stay";
}

// A reviewer's round on a page with rows: the chart above the table, the crops shown
// and enlarged on a click, a refused number marked red, a good one green with its
// crop dimmed, and the handler given exactly that correction.
TEST_F(ApproveTest, ChromiumShowsRowsAndTheChartAndStoresACorrection) {
  if (const std::string missing = BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  start();
  std::vector<ReviewEntry> rows;
  std::deque<TrendPoint> trend;
  const TimePoint now = std::chrono::system_clock::now();
  // The frames show SpO2 95, 96 and 97 and HR 65, 66 and 67, both in the row values and in the
  // drawn crops.
  for (int64_t frame : {5, 6, 7}) {
    ReviewEntry e;
    e.FrameNum = frame;
    e.Timestamp = "03:1" + std::to_string(frame) + ":00.000";
    e.Value[Vital::SpO2] = 90 + frame;
    e.Value[Vital::HR] = 60 + frame;
    e.Source[Vital::SpO2] = "vision";
    e.Conf[Vital::SpO2] = 1;
    e.Source[Vital::HR] = "cache";
    e.Conf[Vital::HR] = 0.97;
    e.NewReading = true;
    cv::Mat spo2(85, 140, CV_8UC1, cv::Scalar(0));
    cv::putText(spo2, std::to_string(90 + frame), {8, 70}, cv::FONT_HERSHEY_SIMPLEX, 2.2,
                cv::Scalar(255), 5);
    cv::Mat hr(85, 140, CV_8UC1, cv::Scalar(0));
    cv::putText(hr, std::to_string(60 + frame), {8, 70}, cv::FONT_HERSHEY_SIMPLEX, 2.2,
                cv::Scalar(255), 5);
    ASSERT_TRUE(AddReviewRow(rows, e, {{spo2, hr}}));
    // Frames 5, 6 and 7 land 30, 20 and 10 minutes before now, so the trend is in time order and
    // has a length to draw.
    AddTrendPoint(trend,
                  {now - std::chrono::minutes(30 - 10 * (frame - 5)), {{90 + frame, 60 + frame}}});
  }
  ASSERT_TRUE(WriteReviewPage(rows, trend, now));

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/review.html";
  const std::string shot = (work_.dir() / "rows.png").string();
  // The script works on the row of frame 7, with 96 as the number to be accepted and 30 as the one
  // to be refused. It reports what the browser displayed as JSON.
  const BrowserRun run = RunBrowserScript("review_rows.py", {url, "7", "96", "30", shot});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto& seen = run.seen;
  ASSERT_FALSE(seen.is_discarded()) << run.output;
  // The picture is written to the fixture's temporary directory. Setting this variable copies it
  // elsewhere, replacing an earlier copy.
  if (const char* keep = std::getenv("REVIEW_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }

  EXPECT_EQ(seen["rows"], 4) << "the header row and three rows";
  const auto& chart = seen["chart"];
  ASSERT_TRUE(chart.is_object()) << seen.dump();
  EXPECT_GT(chart["width"].get<double>(), 300);
  EXPECT_GT(chart["height"].get<double>(), 100);
  EXPECT_EQ(chart["aboveTable"], true);
  EXPECT_GT(chart["spo2Length"].get<double>(), 0);
  EXPECT_EQ(chart["references"], 2);
  // Three rows with one crop for each of the two displays.
  ASSERT_EQ(seen["images"].size(), 6u) << seen["images"].dump();
  for (const auto& image : seen["images"]) EXPECT_EQ(image["loaded"], true) << image.dump();
  EXPECT_EQ(seen["enlarged"]["display"], "block");
  EXPECT_EQ(seen["enlarged"]["src"],
            "http://127.0.0.1:" + std::to_string(port_) + "/frame_7_spo2.png");
  EXPECT_EQ(seen["enlarged"]["loaded"], true);
  EXPECT_EQ(seen["refused"]["className"], "approve-input error") << "30 is no SpO2";
  EXPECT_EQ(seen["refused"]["status"], "spo2 must lie between 50 and 100")
      << "the server's reason, in the row";
  // The input stays usable after a refusal, so another number can be typed into the same row.
  // After an accepted one it is locked.
  EXPECT_EQ(seen["refused"]["disabled"], false);
  EXPECT_EQ(seen["accepted"]["className"], "approve-input success");
  EXPECT_EQ(seen["accepted"]["disabled"], true);
  EXPECT_EQ(seen["accepted"]["background"], "rgb(26, 58, 26)");  // #1a3a1a
  EXPECT_EQ(seen["imageOpacity"], "0.3");
  const auto got = stored();
  // The refused 30 never reached the list. The 96 is stored although the crop shows 97, because
  // this fixture's handler does not compare the two for frame 7.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Frame, 7);
  EXPECT_EQ(got[0].Display, Vital::SpO2);
  EXPECT_EQ(got[0].Number, 96);
}

// The refusals' own words, which the page shows beside the input.
TEST(ParseApproval, RefusalsNameTheDisplaysAndTheirRanges) {
  const struct {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"frame=7", 400, R"(the body must be {"frame":N,"display":"spo2" or "hr","number":V})"},
      {R"({"frame":7,"display":"temp","number":37})", 400,
       R"(unknown display "temp" (spo2 or hr))"},
      {R"({"frame":7,"display":"spo2","number":49})", 422, "spo2 must lie between 50 and 100"},
      {R"({"frame":7,"display":"hr","number":221})", 422, "hr must lie between 30 and 220"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto refused = ParseApproval(c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Status, c.status);
    EXPECT_EQ(refused.error().Message, c.message);
  }
  // The lowest permitted heart rate must parse, which shows that the lower limit belongs to the
  // range.
  const auto hr = ParseApproval(R"({"frame":3,"display":"hr","number":30})");
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->Display, Vital::HR);
  EXPECT_EQ(hr->Number, 30);
}

}  // namespace
