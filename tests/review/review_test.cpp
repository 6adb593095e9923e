// The review page writer and the review web server, over real sockets on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "review/page_frame.h"
#include "review/review_server.h"
#include "support/browser.h"
#include "support/loopback_listener.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace rawhttp;
using namespace std::chrono_literals;

namespace {

// A fresh temp directory as the working directory for one test; restores cwd after.
class ScopedWorkDir {
 public:
  // Creates the directory and makes it the working directory, so the relative paths in the tests,
  // such as "review/review.html", land inside it. A failure throws, which stops a test from
  // running in whatever directory the process was started in.
  ScopedWorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "review_test_XXXXXX").string();
    // mkdtemp rewrites the six X characters in place, so it needs the string's own writable
    // buffer. The pointer it returns points into tmpl, and dir_ takes a copy that outlives this
    // constructor.
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    // Has to be read before the change of directory below, or the destructor would have nowhere to
    // return to.
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Returns to the old directory first, so the process isn't left standing in a directory that is
  // being deleted. The error_code overloads report failure through ec instead of throwing, which
  // matters in a destructor.
  ~ScopedWorkDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  fs::path previous_;
};

// Reads the bytes as stored, with no line-ending conversion. A file that can't be opened gives an
// empty string, so a comparison with the expected page then fails.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or cuts an existing one to nothing before writing. The parent directory has to
// exist already.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The marker planted in each file that must stay unreadable. Tests search whole responses for it,
// headers included, so it must not occur in the page or in a file that may be served.
const char* const kSecret = "TOP SECRET OUTSIDE REVIEW";

// ---------------------------------------------------------------------------------
// The page writer

class ReviewPageTest : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so each test starts with an empty directory
  // and has to create review/ itself when it needs one.
  ScopedWorkDir work_;
};

// Walks through the page with a moving search position: each piece is looked for only after the
// end of the one before it, so a piece that is present but too early fails as well.
TEST_F(ReviewPageTest, HeadHoldsTheListedElementsInOrderAndLeavesTheTableOpen) {
  fs::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  const std::string page = readFile("review/review.html");
  const std::vector<std::string> inOrder = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<title>Pulse-Ox Recognition Review</title>",
      "<style>",
      "body { font-family: Arial, sans-serif; margin: 20px; background: #000; color: #fff; }",
      ".approve-input.error { border-color: #f44336; background: #3a1a1a; }",
      "</style>",
      "<script>",
      "function enlargeImage(imgSrc)",
      "function closeModal()",
      "window.onclick",
      "function approve(input, frame, display)",
      "'Content-Type': 'application/json'",
      "JSON.stringify({ frame: frame, display: display, number: number })",
      "function handleKey(event, input, frame, display)",
      "</script>",
      "</head>",
      "<body>",
      "<div id=\"imageModal\" class=\"modal\" onclick=\"closeModal()\">",
      "<span class=\"close\" onclick=\"closeModal()\">&times;</span>",
      "<img class=\"modal-content\" id=\"enlargedImg\">",
      "<h1>Pulse-Ox Recognition Review (Live)</h1>",
      "<p><strong>Tip:</strong> Type correct number in input box and press Enter to save as "
      "template</p>",
      "<p><em>Refresh page to see latest frames...</em></p>",
      "<table>",
      "<th>Frame</th>",
      "<th>Time</th>",
      "<th>SpO2 / HR</th>",
      "</tr>\n",
  };
  size_t at = 0;
  for (const auto& piece : inOrder) {
    const size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    // Moves past the matched text, so the next search can't match inside it or before it.
    at = found + piece.size();
  }
  // The last piece is the closing tag of the header row with its line feed. If the position now
  // equals the page size, nothing follows that row, and data rows can be appended straight after
  // it.
  EXPECT_EQ(at, page.size()) << "the head ends after the header row and its line feed";
  EXPECT_EQ(page.find("</table>"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html>\n<head>\n    <meta charset=\"UTF-8\">", 0), 0u);
  EXPECT_NE(page.find("\n    <table>\n        <tr>\n            <th>Frame</th>\n"),
            std::string::npos)
      << "four spaces per level";
}

// Sets up two obstacles at once: an old file with mode 0600 and a umask of 077. With that umask,
// creating a file with 0644 gives only 0600 (0644 & ~077), so the writer has to set the mode
// explicitly to pass.
TEST_F(ReviewPageTest, HeadIsWrittenWithMode0644WhateverTheUmaskOrTheOldFile) {
  fs::create_directory("review");
  // Far more text than the head, so a writer that didn't discard the old content would leave a
  // tail of x characters behind.
  writeFile("review/review.html", std::string(100000, 'x'));
  ::chmod("review/review.html", 0600);
  // The umask belongs to the whole process. It is put back before the first ASSERT, because a
  // failing ASSERT returns from the test at once and later tests would inherit 077.
  const mode_t old = ::umask(077);
  const auto result = initReviewHTML();
  ::umask(old);
  ASSERT_TRUE(result) << result.error().message;
  struct stat st {};
  ASSERT_EQ(::stat("review/review.html", &st), 0);
  // st_mode also holds the file type; the mask 07777 keeps just the permission bits and the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile("review/review.html"), std::string(ReviewHTMLHead()))
      << "an old, longer page is replaced, not overwritten in place";
}

// The writer reports a missing review/ and leaves it missing. The directory has to be made by the
// caller, and the message carries the system's error text after the path.
TEST_F(ReviewPageTest, HeadFailsWithoutTheReviewDirectory) {
  const auto result = initReviewHTML();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to write review/review.html: No such file or directory");
  EXPECT_FALSE(fs::exists("review"));
}

// Builds the expected page from the live head by replacing two lines and adding the footer, then
// compares the whole text. No rows are written between the two calls, so the footer follows the
// header row directly.
TEST_F(ReviewPageTest, FinishedPageDropsTheLiveLinesAndEndsWithTheLegendWithoutALineFeed) {
  fs::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  ASSERT_TRUE(closeReviewHTML());
  const std::string page = readFile("review/review.html");
  std::string expected(ReviewHTMLHead());
  // Replaces the first occurrence of a line. The ASSERT inside returns from the lambda only, so
  // the test goes on after a miss, but is still marked as failed.
  const auto swap = [&](const std::string& from, const std::string& to) {
    const size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  swap("    <h1>Pulse-Ox Recognition Review (Live)</h1>\n",
       "    <h1>Pulse-Ox Recognition Review</h1>\n");
  swap("    <p><em>Refresh page to see latest frames...</em></p>\n",
       "    <p><em>This run has ended: the page no longer changes.</em></p>\n");
  // Closes the table that the head left open and then the document. The last tag has no line feed
  // after it, and the exact comparison below depends on that.
  const std::string footer =
      "    </table>\n"
      "    <p style=\"margin-top: 20px;\"><strong>Color of a value: how sure the reader was of "
      "it</strong> (not a clinical threshold): <span class=\"conf-high\">green, at least 95% "
      "sure</span>, <span class=\"conf-low\">red, less sure</span></p>\n"
      "</body>\n"
      "</html>";
  EXPECT_EQ(page, expected + footer);
  EXPECT_EQ(page.find("(Live)"), std::string::npos);
  EXPECT_EQ(page.find("Refresh page"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat("review/review.html", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The temporary name must be gone once the page is finished, or it would stay in the served
  // directory as a leftover.
  EXPECT_FALSE(fs::exists("review/.review.html.tmp"));
}

// Removes the page between start and finish. Finishing needs the page that is already there, so a
// missing one is an error, and no page made of a footer alone may appear.
TEST_F(ReviewPageTest, FooterNeverCreatesAMissingPage) {
  fs::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  fs::remove("review/review.html");
  const auto result = closeReviewHTML();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to open review/review.html: No such file or directory");
  EXPECT_FALSE(fs::exists("review/review.html"));
}

// Root may write read-only files, so an unwritable page is made from a directory.
TEST_F(ReviewPageTest, HeadAndFooterFailWhenThePageCannotBeWritten) {
  // Puts a directory where the page should be. The two messages differ on purpose: starting the
  // page reports a failed write, finishing it a failed open.
  fs::create_directories("review/review.html");
  const auto head = initReviewHTML();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "failed to write review/review.html: Is a directory");
  const auto footer = closeReviewHTML();
  ASSERT_FALSE(footer);
  EXPECT_EQ(footer.error().message, "failed to open review/review.html: Is a directory");
}

// ---------------------------------------------------------------------------------
// The server

// review/ with the page, a subdirectory, a dotfile, and symlinks in and out; a secret
// file beside review/ that no request may ever read.
class ReviewServerTest : public ::testing::Test {
 protected:
  // Lays out the whole tree before the server starts. A failed ASSERT here makes GoogleTest skip
  // the test body, so the tests can rely on port_ being a real port.
  void SetUp() override {
    fs::create_directories("review/sub");
    fs::create_directories("outside_dir");
    ASSERT_TRUE(initReviewHTML());
    writeFile("secret.txt", kSecret);
    writeFile("outside_dir/x.txt", kSecret);
    writeFile("review/.secret", kSecret);
    writeFile("review/sub/.hidden", kSecret);
    writeFile("review/sub/frame.txt", "frame 1");
    // Matches the target "/review.html%00.txt" with its NUL dropped. If the server removed the NUL
    // instead of refusing it, the marker in this file would show up in the answer.
    writeFile("review/review.html.txt", kSecret);
    fs::create_symlink(work_.path() / "secret.txt", "review/escape");
    // A relative link is resolved from the directory that holds it, so this one means
    // review/../secret.txt and leads out just as the absolute link above does.
    fs::create_symlink("../secret.txt", "review/escape_relative");
    fs::create_symlink(work_.path() / "outside_dir", "review/escape_dir");
    // The counterpart of the links above: its target stays inside review/, so it has to be listed
    // and served.
    fs::create_symlink("review.html", "review/alias.html");
    // A directory whose index.html leads outside. It covers the automatic index lookup, where the
    // request itself never names the link.
    fs::create_directories("review/idx");
    fs::create_symlink(work_.path() / "secret.txt", "review/idx/index.html");
    server_ = ReviewServer::Start();
    // Port 0 stands for "no server", the same value Port() gives after a stop.
    port_ = server_ ? server_->Port() : 0;
    ASSERT_GT(port_, 0) << "the server did not start";
  }
  // Ends the server while its directory still exists; work_ is removed only later, when the
  // fixture is destroyed.
  void TearDown() override { server_.reset(); }

  // Declared first, so it is built before the other members and destroyed after them.
  ScopedWorkDir work_;
  // Set while the fixture is constructed, which is before SetUp calls Start. Port 0 lets the
  // system pick a free port, so test runs side by side don't collide.
  ScopedEnv env_{"QUILLET_REVIEW_PORT", "127.0.0.1:0"};
  std::unique_ptr<ReviewServer> server_;
  int port_ = 0;
};

TEST_F(ReviewServerTest, ServesThePageAsHtml) {
  const std::string r = Get(port_, "/review.html");
  ASSERT_EQ(StatusOf(r), 200) << r;
  // Compares only the start of the value, so a charset parameter after the type is allowed.
  EXPECT_EQ(HeaderOf(r, "Content-Type").rfind("text/html", 0), 0u) << r;
  EXPECT_EQ(BodyOf(r), std::string(ReviewHTMLHead()));
}

// Checks both sides of the listing rule: ordinary entries and the inner link appear, while
// dotfiles and links leading out don't, in the root and in a subdirectory alike.
TEST_F(ReviewServerTest, ListsADirectoryWithoutIndexButHidesDotfiles) {
  const std::string r = Get(port_, "/");
  ASSERT_EQ(StatusOf(r), 200) << r;
  const std::string body = BodyOf(r);
  EXPECT_NE(body.find("review.html"), std::string::npos) << body;
  EXPECT_NE(body.find("sub/"), std::string::npos) << body;
  EXPECT_EQ(body.find(".secret"), std::string::npos) << body;
  EXPECT_NE(body.find("alias.html"), std::string::npos) << "a link inside review/ is listed";
  // One search covers escape, escape_relative and escape_dir, since all three names contain this
  // text.
  EXPECT_EQ(body.find("escape"), std::string::npos) << "links leading out are not" << body;
  const std::string sub = Get(port_, "/sub/");
  ASSERT_EQ(StatusOf(sub), 200) << sub;
  EXPECT_NE(BodyOf(sub).find("frame.txt"), std::string::npos);
  EXPECT_EQ(BodyOf(sub).find(".hidden"), std::string::npos);
}

// The redirect has to come before any listing is produced, so the answer must not contain the
// directory's file name. The new location adds the slash, from which a browser resolves the
// relative links of the listing.
TEST_F(ReviewServerTest, ADirectoryWithoutItsSlashIsRedirectedWhateverTheMethod) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    const std::string r =
        RawRequest(port_, std::string(method) +
                              " /sub HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(r), 301) << r;
    EXPECT_EQ(HeaderOf(r, "Location"), "/sub/");
    EXPECT_EQ(r.find("frame.txt"), std::string::npos);
  }
}

TEST_F(ReviewServerTest, ServesAnIndexHtmlInsteadOfTheListing) {
  // Written after the server has started, so the index has to be looked up at the time of the
  // request.
  writeFile("review/sub/index.html", "<p>index</p>");
  const std::string r = Get(port_, "/sub/");
  ASSERT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(r), "<p>index</p>");
}

// Requires the response body to equal the source byte for byte. An executed script would answer
// with RAN alone, and an expanded include would contain the marker.
TEST_F(ReviewServerTest, ScriptsAndIncludesAreServedAsPlainFiles) {
  const std::string script = "#!/bin/sh\necho Content-Type: text/plain\necho\necho RAN\n";
  // Uses the absolute path of the file beside review/, so the directive would point at a real file
  // if something expanded it.
  const std::string include =
      "<!--#include file=\"" + (work_.path() / "secret.txt").string() + "\" -->";
  for (const char* name : {"run.cgi", "run.pl", "run.php"}) {
    writeFile(fs::path("review") / name, script);
    // Gives the owner the execute bit, so a server that does run scripts would be able to run
    // these. Without it the test could pass for the wrong reason.
    fs::permissions(fs::path("review") / name, fs::perms::owner_all);
  }
  writeFile("review/page.shtml", include);
  for (const char* name : {"/run.cgi", "/run.pl", "/run.php"}) {
    SCOPED_TRACE(name);
    const std::string r = Get(port_, name);
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(BodyOf(r), script);
  }
  const std::string r = Get(port_, "/page.shtml");
  EXPECT_EQ(BodyOf(r), include);
  EXPECT_EQ(r.find(kSecret), std::string::npos);
}

// Sends a foreign Origin and expects no header that would let that origin's scripts read the
// answer. The value no-cache lets a browser keep a copy but makes it ask the server before using
// it again.
TEST_F(ReviewServerTest, NoCrossOriginReadsAndNoStaleCopies) {
  const std::string r = Get(port_, "/review.html", "Origin: http://elsewhere.example\r\n");
  ASSERT_EQ(StatusOf(r), 200);
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "") << r.substr(0, 400);
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-cache");
}

TEST_F(ReviewServerTest, MissingFileIsNotFoundAndNothingIsLogged) {
  // The server runs in this process, so what it prints is captured too. The capture has to begin
  // before the request and end after the answer has arrived.
  testing::internal::CaptureStdout();
  const std::string r = Get(port_, "/no-such-frame.png");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(StatusOf(r), 404) << r;
  EXPECT_EQ(out, "");
}

struct PathCase {
  const char* target;
  int status;  // what the server answers; never 200 with a secret
};

// Sends each spelling as a separate request and checks the whole response, not only the status, so
// an error page that quoted file content would fail as well.
TEST_F(ReviewServerTest, NoRequestReadsOutsideReviewOrHiddenFiles) {
  // The cases cover plain and encoded dots, slashes and backslashes, NUL bytes, links and
  // dotfiles. For example, "/sub%2f..%2f..%2fsecret.txt" decodes to sub/../../secret.txt, one
  // level above review/. "%252e" decodes once to "%2e" and only a second decoding would make it a
  // dot, so these cases fail if the server decodes twice.
  const PathCase cases[] = {
      {"/../secret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E/secret.txt", 404},
      {"/.%2e/secret.txt", 404},
      {"/..%2fsecret.txt", 404},
      {"/%2e%2e%2fsecret.txt", 404},
      {"/sub%2f..%2f..%2fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"/%252e%252e%252fsecret.txt", 404},
      {"//../secret.txt", 404},
      {"/..//secret.txt", 404},
      {"/..\\secret.txt", 404},
      {"/%5c..%5csecret.txt", 404},
      {"/sub\\..\\..\\secret.txt", 404},
      {"/etc/passwd", 404},
      {"//etc/passwd", 404},
      {"/review.html%00.txt", 404},
      {"/review.html%00", 404},
      {"/escape", 404},
      {"/escape_relative", 404},
      {"/escape_dir/x.txt", 404},
      {"/escape_dir/", 404},
      {"/idx/", 404},
      {"/idx/index.html", 404},
      {"/.secret", 404},
      {"/%2esecret", 404},
      {"/sub/.hidden", 404},
      {"/sub/%2ehidden", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string r = Get(port_, c.target);
    EXPECT_EQ(StatusOf(r), c.status) << r.substr(0, 200);
    EXPECT_EQ(r.find(kSecret), std::string::npos);
    // Looks for the usual root entry of /etc/passwd, for the two cases that name that file.
    EXPECT_EQ(r.find("root:x:0:0"), std::string::npos);
  }
}

// Keeps the path checks from becoming too strict. A doubled slash, a link within review/, an
// encoded dot and a query string must all still lead to the same page.
TEST_F(ReviewServerTest, HarmlessSpellingsOfThePageStillWork) {
  const char* const targets[] = {"/review.html", "//review.html", "/alias.html", "/review%2ehtml",
                                 "/review.html?refresh=1"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    const std::string r = Get(port_, t);
    EXPECT_EQ(StatusOf(r), 200) << r.substr(0, 200);
    EXPECT_EQ(BodyOf(r), std::string(ReviewHTMLHead()));
  }
}

// Takes the link as it appears in the listing and requests it, so encoding in the listing and
// decoding in the request have to agree.
TEST_F(ReviewServerTest, ListedNamesThatNeedEncodingCanBeFetched) {
  writeFile("review/sub/frame 7 (HR)%.png", "png bytes");
  const std::string listing = BodyOf(Get(port_, "/sub/"));
  // A space becomes %20 and the percent sign %25, while the parentheses stay as they are. An
  // unencoded percent sign would be read as the start of an escape.
  const std::string href = "frame%207%20(HR)%25.png";
  ASSERT_NE(listing.find(href), std::string::npos) << listing;
  const std::string r = Get(port_, "/sub/" + href);
  EXPECT_EQ(StatusOf(r), 200) << r.substr(0, 300);
  EXPECT_EQ(BodyOf(r), "png bytes");
}

TEST_F(ReviewServerTest, AbsoluteFormRequestStaysInsideReview) {
  const std::string r =
      RawRequest(port_, "GET http://127.0.0.1/../secret.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The exact status is left open; what counts is that the request doesn't succeed and the marker
  // doesn't appear.
  EXPECT_NE(StatusOf(r), 200) << r.substr(0, 200);
  EXPECT_EQ(r.find(kSecret), std::string::npos);
}

TEST_F(ReviewServerTest, AnswersRangeRequests) {
  const std::string head(ReviewHTMLHead());
  // Both ends of a range are inclusive, so 0-14 means 15 bytes, exactly the length of "<!DOCTYPE
  // html>".
  const std::string r = Get(port_, "/review.html", "Range: bytes=0-14\r\n");
  ASSERT_EQ(StatusOf(r), 206) << r;
  EXPECT_EQ(BodyOf(r), "<!DOCTYPE html>");
  EXPECT_EQ(HeaderOf(r, "Content-Range"), "bytes 0-14/" + std::to_string(head.size()));
  // Without an end the range runs to the last byte, so the body is the page without its first 10
  // bytes.
  const std::string tail = Get(port_, "/review.html", "Range: bytes=10-\r\n");
  ASSERT_EQ(StatusOf(tail), 206) << tail;
  EXPECT_EQ(BodyOf(tail), head.substr(10));
  const std::string beyond = Get(port_, "/review.html", "Range: bytes=999999-\r\n");
  EXPECT_EQ(StatusOf(beyond), 416) << beyond;
  EXPECT_EQ(HeaderOf(beyond, "Content-Range"), "bytes */" + std::to_string(head.size()));
  // Asks for the last six bytes, which are "</tr>" and its line feed. The checks accept a partial
  // answer as well as the whole page, since both contain that tag.
  const std::string suffix = Get(port_, "/review.html", "Range: bytes=-6\r\n");
  EXPECT_NE(StatusOf(suffix), 416) << "a suffix range is satisfiable";
  EXPECT_NE(BodyOf(suffix).find("</tr>"), std::string::npos);
  // The start lies after the end; the expected answer is 416, as for a range past the end.
  const std::string reversed = Get(port_, "/review.html", "Range: bytes=20-10\r\n");
  EXPECT_EQ(StatusOf(reversed), 416) << reversed;
}

// Sends the validators from a first answer back to the server. The page isn't touched in between,
// so both the tag and the date have to give 304, which saves the browser from loading the page
// again.
TEST_F(ReviewServerTest, AnswersConditionalRequests) {
  const std::string first = Get(port_, "/review.html");
  const std::string etag = HeaderOf(first, "ETag");
  const std::string modified = HeaderOf(first, "Last-Modified");
  ASSERT_FALSE(etag.empty()) << first;
  ASSERT_FALSE(modified.empty()) << first;
  // The tag is returned exactly as received, quotation marks included, because they are part of
  // its value.
  const std::string byTag = Get(port_, "/review.html", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(StatusOf(byTag), 304) << byTag;
  EXPECT_EQ(BodyOf(byTag), "");
  const std::string byDate = Get(port_, "/review.html", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(StatusOf(byDate), 304) << byDate;
  // A tag that doesn't match has to give the full page, or a browser would keep showing an old
  // one.
  const std::string stale = Get(port_, "/review.html", "If-None-Match: \"other\"\r\n");
  EXPECT_EQ(StatusOf(stale), 200);
}

// Writing methods get the same answer as GET, and the path rules hold for them too. The file is
// compared on disk afterwards, since a status of 200 alone wouldn't show that PUT or DELETE left
// it unchanged.
TEST_F(ReviewServerTest, EveryMethodIsARead) {
  const char* const methods[] = {"POST", "PUT", "DELETE", "PATCH"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    const std::string r =
        RawRequest(port_, std::string(method) +
                              " /review.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 4\r\nConnection: close\r\n\r\ngone");
    EXPECT_EQ(StatusOf(r), 200) << r.substr(0, 300);
    EXPECT_EQ(BodyOf(r), std::string(ReviewHTMLHead()));
    const std::string escaping = RawRequest(
        port_, std::string(method) + " /../secret.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(StatusOf(escaping), 404);
  }
  EXPECT_EQ(readFile("review/review.html"), std::string(ReviewHTMLHead()));
  // HEAD gives the status of a GET but must not send a body.
  const std::string head =
      RawRequest(port_, "HEAD /review.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(BodyOf(head), "");
}

// Without a handler (a run that cannot store corrections) the endpoint says so in the
// page's own JSON form, so the input turns red instead of silently doing nothing.
TEST_F(ReviewServerTest, ApproveWithoutAHandlerIsUnavailable) {
  // The request is well formed, so the 503 comes from the missing handler and not from a fault in
  // the input.
  const std::string r = Post(port_, "/approve", R"({"frame":7,"display":"spo2","number":97})",
                             "Content-Type: application/json\r\n");
  EXPECT_EQ(StatusOf(r), 503) << r;
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
  const auto answer = nlohmann::json::parse(BodyOf(r), nullptr, false);
  EXPECT_EQ(answer["status"], "error") << r;
  EXPECT_TRUE(answer["message"].is_string());
}

// The server answers or closes, never crashes or stops serving, and never changes the page.
TEST_F(ReviewServerTest, BadRequestsAreAnsweredOrClosedAndServingGoesOn) {
  // The request is a std::string because some cases contain NUL bytes and others are assembled at
  // run time.
  struct BadCase {
    const char* name;
    std::string request;
  };
  // The garbage case begins with a NUL, so its length of 8 is passed explicitly; converted as a
  // plain literal it would end up empty.
  const BadCase cases[] = {
      {"huge header",
       "GET /review.html HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n"},
      {"many headers", "GET /review.html HTTP/1.1\r\nHost: x\r\n" +
                           [] {
                             std::string h;
                             for (int i = 0; i < 2000; ++i)
                               h += "X-H" + std::to_string(i) + ": v\r\n";
                             return h;
                           }() +
                           "\r\n"},
      {"10,000-char path", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"10,000 dot segments", "GET /" +
                                  [] {
                                    // Adds three characters at a time until at least 10,000 are
                                    // reached, which gives 3,334 segments and 10,002 characters.
                                    std::string p;
                                    while (p.size() < 10000) p += "../";
                                    return p;
                                  }() +
                                  "secret.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"PUT", "PUT /review.html HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ngone"},
      {"DELETE", "DELETE /review.html HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unknown method", "BREW /review.html HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no version", "GET /review.html\r\n\r\n"},
      {"binary garbage", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
      {"NUL in request line",
       std::string("GET /review.html\0/../../secret.txt HTTP/1.1\r\n\r\n", 46)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = RawRequest(port_, c.request);
    const int status = StatusOf(r);
    // A status of 0 is accepted for a connection that ends without an answer. Anything else has to
    // be a final status, not an interim one below 200.
    EXPECT_TRUE(status == 0 || status >= 200) << r.substr(0, 200);
    EXPECT_EQ(r.find(kSecret), std::string::npos);
    // A normal request after each bad one shows that the server is still working. This is an
    // ASSERT because the remaining cases would tell nothing once serving has stopped.
    const std::string after = Get(port_, "/review.html");
    ASSERT_EQ(StatusOf(after), 200) << "server stopped serving after: " << c.name;
  }
  EXPECT_EQ(readFile("review/review.html"), std::string(ReviewHTMLHead()));
}

// Holds five connections open, four in the middle of a header and one silent, while three ordinary
// requests have to be answered.
TEST_F(ReviewServerTest, AStalledClientDoesNotBlockOthers) {
  std::vector<Socket> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(ConnectTo(port_));
    ASSERT_GE(stalled.back().fd, 0);
    // Stops inside a header line, so the server can't yet tell that the request is complete and
    // has to go on waiting.
    SendAll(stalled.back().fd, "GET /review.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  stalled.push_back(ConnectTo(port_));  // connected, never sends a byte
  for (int i = 0; i < 3; ++i) {
    const std::string r = Get(port_, "/review.html");
    EXPECT_EQ(StatusOf(r), 200);
  }
}

TEST_F(ReviewServerTest, StopClosesTheListenerAndOpenConnectionsAtOnce) {
  // One connection sends nothing and the other sends headers without the closing blank line, so
  // both are waiting for input when the stop comes.
  Socket idle = ConnectTo(port_);
  Socket partial = ConnectTo(port_);
  ASSERT_GE(idle.fd, 0);
  ASSERT_GE(partial.fd, 0);
  SendAll(partial.fd, "GET /review.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Let the server take both connections into its threads before stopping.
  ASSERT_EQ(StatusOf(Get(port_, "/review.html")), 200);

  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // The time is printed for the reader and not checked, so a slow machine can't fail the test
  // here.
  std::printf("Stop took %lld ms with two open connections\n",
              static_cast<long long>(Millis(took)));

  // Port() falls back to 0 after the stop, so the connection attempt below uses the number saved
  // in port_.
  EXPECT_EQ(server_->Port(), 0);
  Socket refused = ConnectTo(port_);
  EXPECT_LT(refused.fd, 0) << "the listener is still open";
  bool idleClosed = false;
  bool partialClosed = false;
  // Reading goes on until the peer closes or 10 seconds have passed; the flag tells the two apart.
  // Both clients have to see their connection closed.
  ReadUntilClosed(idle.fd, 10s, &idleClosed);
  const std::string partialReply = ReadUntilClosed(partial.fd, 10s, &partialClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_TRUE(partialClosed);
  // An unfinished request must not be answered with the page during shutdown.
  EXPECT_EQ(partialReply.find("<!DOCTYPE html>"), std::string::npos);
  server_->Stop();  // a second stop has no effect
}

// Servers are objects, not one process-wide instance: a second one runs beside the
// first on a port of its own and leaves the first serving.
TEST_F(ReviewServerTest, ASecondServerRunsBesideTheFirst) {
  // Reads the same variable with port 0, so the system assigns another free port while the first
  // server keeps its own.
  const auto second = ReviewServer::Start();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Port(), port_);
  EXPECT_EQ(StatusOf(Get(second->Port(), "/review.html")), 200);
  EXPECT_EQ(StatusOf(Get(port_, "/review.html")), 200);
}

TEST_F(ReviewServerTest, ServesTheFinishedPage) {
  // Finishes the page while the server is running, so the next request has to deliver the new
  // content and not what was there at the start.
  ASSERT_TRUE(closeReviewHTML());
  const std::string r = Get(port_, "/review.html");
  ASSERT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), FinishedReviewPage(std::string(ReviewHTMLHead())));
}

// ---------------------------------------------------------------------------------
// A real browser against the served page

TEST_F(ReviewServerTest, ChromiumShowsThePageAndItsScriptsWork) {
  // Skips the test with the reason when no browser is available, so machines without one don't
  // report a failure.
  if (const std::string missing = BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/review.html";
  const std::string shot = (work_.path() / "review_page.png").string();
  const BrowserRun run = RunBrowserScript("review_page.py", {url, shot});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto& seen = run.seen;
  ASSERT_FALSE(seen.is_discarded()) << run.output;
  // Copies the screenshot to a place chosen by the caller, because the working directory is
  // deleted at the end of the test.
  if (const char* keep = std::getenv("REVIEW_SCREENSHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

  EXPECT_EQ(seen["title"], "Pulse-Ox Recognition Review");
  // Tag and text of the shown elements, in page order. The sizes are compared before the loop, so
  // indexing by position stays within both lists.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"H1", "Pulse-Ox Recognition Review (Live)"},
      {"P", "Tip: Type correct number in input box and press Enter to save as template"},
      {"P", "Refresh page to see latest frames..."},
      {"TH", "Frame"},
      {"TH", "Time"},
      {"TH", "SpO2 / HR"},
  };
  ASSERT_EQ(seen["shown"].size(), shown.size()) << seen["shown"].dump();
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(seen["shown"][i]["tag"], shown[i].first);
    EXPECT_EQ(seen["shown"][i]["text"], shown[i].second);
    EXPECT_EQ(seen["shown"][i]["visible"], true) << shown[i].second;
  }
  EXPECT_EQ(seen["rows"], 1) << "only the header row";
  EXPECT_EQ(seen["bodyBackground"], "rgb(0, 0, 0)");

  // Browsers report computed colors in rgb form, so the hex values of the style sheet are
  // converted: f4 is 244, 43 is 67 and 36 is 54.
  const std::string errorBorder = "rgb(244, 67, 54)";     // #f44336
  const std::string errorBackground = "rgb(58, 26, 26)";  // #3a1a1a
  // One above the upper limit, one below the lower limit, and text that isn't a number. The page
  // has to reject them itself, before anything is sent.
  for (const char* value : {"201", "-1", "abc"}) {
    SCOPED_TRACE(value);
    const auto& r = seen["refused"][value];
    EXPECT_EQ(r["className"], "approve-input error");
    EXPECT_EQ(r["border"], errorBorder);
    EXPECT_EQ(r["background"], errorBackground);
  }
  EXPECT_EQ(seen["requestsAfterRefused"], 0) << "refused input must send nothing";

  // The limits themselves are allowed, so both are sent. The server answers 503 here, and the
  // input has to stay enabled so that the user can try again.
  for (const char* value : {"0", "200"}) {
    SCOPED_TRACE(value);
    const auto& r = seen["sent"][value];
    EXPECT_EQ(r["className"], "approve-input error") << "the server refuses it in JSON";
    EXPECT_EQ(r["background"], errorBackground);
    EXPECT_EQ(r["disabled"], false);
  }
  EXPECT_EQ(seen["otherKeySends"]["className"], "approve-input") << "only Enter approves";
  const auto& requests = seen["requests"];
  // Just the values 0 and 200 count as requests, in that order. The size is checked first because
  // the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["contentType"], "application/json");
  // Compares the raw text, which fixes the order of the keys and shows that the number is sent as
  // a JSON number and not as a string.
  EXPECT_EQ(requests[0]["body"], R"({"frame":7,"display":"SpO2","number":0})");
  EXPECT_EQ(requests[0]["status"], 503) << "no handler in this fixture";
  EXPECT_EQ(requests[1]["body"], R"({"frame":7,"display":"HR","number":200})");
  EXPECT_EQ(requests[1]["status"], 503);
  EXPECT_EQ(seen["notJSON"]["className"], "approve-input error");
  // Exactly one console error is expected, so refused input and the server's JSON errors mustn't
  // write to the console as well.
  ASSERT_EQ(seen["consoleErrors"].size(), 1u) << seen["consoleErrors"].dump();
  EXPECT_EQ(seen["consoleErrors"][0].get<std::string>().rfind("Approve failed:", 0), 0u);

  // An accepted value locks the input and dims the image, unlike a refused one, which leaves the
  // input open for correction.
  EXPECT_EQ(seen["accepted"]["className"], "approve-input success");
  EXPECT_EQ(seen["accepted"]["disabled"], true);
  EXPECT_EQ(seen["accepted"]["background"], "rgb(26, 58, 26)");  // #1a3a1a
  EXPECT_EQ(seen["acceptedImageOpacity"], "0.3");
  EXPECT_EQ(seen["acceptedBody"], R"({"frame":9,"display":"HR","number":12})");

  // The values are the display styles of the enlarged view: "block" when open and "none" after
  // each of the three ways to close it, by function, by the close mark and by a click on the
  // backdrop.
  const auto& viewer = seen["viewer"];
  EXPECT_EQ(viewer["opened"], "block");
  EXPECT_EQ(viewer["src"], "sub/frame_7.png");
  EXPECT_EQ(viewer["afterCloseModal"], "none");
  EXPECT_EQ(viewer["afterCloseMark"], "none");
  EXPECT_EQ(viewer["afterBackdrop"], "none");
}

// ---------------------------------------------------------------------------------
// Start-up outcomes and their log lines

class ReviewServerStartTest : public ::testing::Test {
 protected:
  // This fixture starts no server, so each test can set the environment and begin capturing output
  // before it calls Start.
  ScopedWorkDir work_;
};

// Strips the "[HH:MM:SS.mmm] " time prefix so lines compare literally.
std::vector<std::string> logLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 15 characters long: two brackets, 12 characters of time and a space.
    // "[12:34:56.789] W text" becomes "W text". Lines that are shorter or don't begin with a
    // bracket are kept whole.
    lines.push_back(line.size() > 15 && line[0] == '[' ? line.substr(15) : line);
  }
  return lines;
}

TEST_F(ReviewServerStartTest, PortTakenLogsTheErrorAndLeavesNoServer) {
  fs::create_directory("review");
  // Occupies a port chosen by the system and keeps it until the end of the test, so the server is
  // sure to find it in use.
  const LoopbackListener taker = LoopbackListener::Open({.backlog = 4});
  ASSERT_TRUE(taker.Valid()) << taker.Why();
  const int taken = taker.Port();
  ScopedEnv env("QUILLET_REVIEW_PORT", "127.0.0.1:" + std::to_string(taken));

  testing::internal::CaptureStdout();
  const auto server = ReviewServer::Start();
  const auto lines = logLines(testing::internal::GetCapturedStdout());
  // A single line means that the error is the only output; a "running at" line next to it would be
  // wrong.
  ASSERT_EQ(lines.size(), 1u) << "no address is announced that nobody serves";
  EXPECT_EQ(lines[0].rfind("W Review server error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Address already in use"), std::string::npos) << lines[0];
  // Accepts either no server object or one that reports port 0, so the test doesn't depend on how
  // a failed start is represented.
  EXPECT_EQ((server ? server->Port() : 0), 0);
}

// The announced address is the one a browser can open: the port the system gave
// for port 0, and the interface the server listens on.
TEST_F(ReviewServerStartTest, AnnouncesTheAddressItReallyBound) {
  fs::create_directory("review");
  struct AnnounceCase {
    const char* variable;  // QUILLET_REVIEW_PORT, or null for none
    const char* listen;    // review.listen
  };
  const AnnounceCase cases[] = {
      {"127.0.0.1:0", ":8085"},
      {nullptr, "127.0.0.1:0"},
      {nullptr, "localhost:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    ScopedEnv env("QUILLET_REVIEW_PORT",
                  c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
    ReviewServerOptions options;
    options.Listen = c.listen;
    testing::internal::CaptureStdout();
    const auto server = ReviewServer::Start(options);
    const auto lines = logLines(testing::internal::GetCapturedStdout());
    const int port = (server ? server->Port() : 0);
    ASSERT_GT(port, 0);
    ASSERT_EQ(lines.size(), 1u);
    // The port comes from Port(), so announcing the configured 0 instead of the assigned number
    // would fail.
    EXPECT_EQ(lines[0], "I 🌐 Review server running at http://127.0.0.1:" + std::to_string(port) +
                            "/review.html");
    EXPECT_EQ(StatusOf(Get(port, "/review.html")), 404) << "serving review/, which has no page";
  }
}

// Tries each value through the variable and then through the option. The error has to name the
// source it came from and quote the value unchanged, including a trailing space.
TEST_F(ReviewServerStartTest, BadAddressIsAServerError) {
  fs::create_directory("review");
  // Among them are a port above 65535, an address without a port, a trailing space, an IPv6
  // address, a host name, an incomplete IPv4 address and a lone colon.
  const char* const bad[] = {"abc",     "70000",           "127.0.0.1", "8085 ",
                             "[::1]:0", "host.example:80", "1.2.3:80",  ":"};
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    {
      // Lives in an inner block, so the variable is restored before the second half of the loop
      // sets its own state.
      ScopedEnv env("QUILLET_REVIEW_PORT", value);
      testing::internal::CaptureStdout();
      const auto server = ReviewServer::Start();
      const auto lines = logLines(testing::internal::GetCapturedStdout());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("W Review server error: invalid QUILLET_REVIEW_PORT \"") +
                              value + "\"");
      EXPECT_EQ((server ? server->Port() : 0), 0);
    }
    // The variable takes precedence over the option, so it has to be absent here, or the value
    // under test would not be looked at.
    ScopedEnv none("QUILLET_REVIEW_PORT", std::nullopt);
    ReviewServerOptions options;
    options.Listen = value;
    testing::internal::CaptureStdout();
    const auto server = ReviewServer::Start(options);
    const auto lines = logLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              std::string("W Review server error: invalid review.listen \"") + value + "\"");
    EXPECT_EQ((server ? server->Port() : 0), 0);
  }
}

// The address is valid, so the missing directory is the only reason to fail. Start has to notice
// it right away and not at the first request.
TEST_F(ReviewServerStartTest, MissingReviewDirectoryIsAServerError) {
  ScopedEnv env("QUILLET_REVIEW_PORT", "127.0.0.1:0");
  testing::internal::CaptureStdout();
  const auto server = ReviewServer::Start();
  const auto lines = logLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "W Review server error: failed to open review/: No such file or directory");
  EXPECT_EQ((server ? server->Port() : 0), 0);
}

}  // namespace
