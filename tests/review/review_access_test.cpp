// The review server's access decisions, case by case.

#include "review/review_access.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Builds the value of an HTTP Basic Authorization header. g_base64_encode returns memory the
// caller must release with g_free, so the unique_ptr holds it until its text has been copied into
// the result.
std::string basic(const std::string& credentials) {
  std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(credentials.data()), credentials.size()),
      &g_free);
  // The prefix is exactly six characters long, and the substr(6) calls in the password cases
  // depend on that to get the bare base64 text.
  return std::string("Basic ") + encoded.get();
}

TEST(ReviewAccess, ListenAddressForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // A bare port, with or without a leading colon, yields an empty host, while localhost comes back
  // as 127.0.0.1. Port 0 and 65535 are accepted and 65536 is refused. A host without a port fails,
  // as do signs and trailing spaces.
  const Case cases[] = {
      {"8085", true, "", 8085},
      {":8085", true, "", 8085},
      {"0", true, "", 0},
      {"127.0.0.1:8085", true, "127.0.0.1", 8085},
      {"localhost:0", true, "127.0.0.1", 0},
      {"192.168.1.20:65535", true, "192.168.1.20", 65535},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"", false, "", 0},
      {":", false, "", 0},
      {"65536", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"[::1]:8085", false, "", 0},
      {"cam.local:8085", false, "", 0},
      {"1.2.3:80", false, "", 0},
      {"8085 ", false, "", 0},
      {"-1", false, "", 0},
      {"+80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseListenAddress(c.text);
    // This has to be an ASSERT: the lines below read either the error or the value, and each
    // exists only when the outcome is the expected one.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // The message quotes the input unchanged, so "8085 " keeps its trailing space.
      EXPECT_EQ(got.error().message, std::string("invalid address \"") + c.text + "\"");
      continue;
    }
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

TEST(ReviewAccess, BrowsableHostIsLocalhostOnlyForEveryInterface) {
  EXPECT_EQ(BrowsableHost({"", 8085}), "localhost");
  EXPECT_EQ(BrowsableHost({"0.0.0.0", 8085}), "localhost");
  EXPECT_EQ(BrowsableHost({"127.0.0.1", 8085}), "127.0.0.1");
  EXPECT_EQ(BrowsableHost({"192.168.1.20", 8085}), "192.168.1.20");
}

TEST(ReviewAccess, LoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "::ffff:127.0.0.1",
                          "::FFFF:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  }
  for (const char* no :
       {"192.168.1.20", "10.0.0.1", "0.0.0.0", "::ffff:10.0.0.1", "", "1.127.0.0", "::2"}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
}

TEST(ReviewAccess, BasicAuthNeedsThePasswordWithAnyUserName) {
  // The space and the colon are deliberate. Credentials split at the first colon only, so
  // "nurse:corr ect:horse" gives the user "nurse" and the whole password, while "corr ect:horse"
  // alone leaves just "horse" and fails.
  const std::string password = "corr ect:horse";
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {basic("nurse:corr ect:horse"), true},
      {basic(":corr ect:horse"), true},
      {basic("any body:corr ect:horse"), true},
      {"basic " + basic("x:corr ect:horse").substr(6), true},
      {"  Basic   " + basic("x:corr ect:horse").substr(6), true},
      {basic("nurse:corr ect:hors"), false},
      {basic("nurse:corr ect:horse "), false},
      {basic("nurse:"), false},
      {basic("corr ect:horse"), false},  // the text before the first colon is the user
      {basic("nurse"), false},
      {"Bearer " + basic("x:corr ect:horse").substr(6), false},
      {"Basic", false},
      {"Basic !!!!", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BasicAuthMatches(c.header.c_str(), password), c.ok);
  }
  // Null stands apart from the table because the header field there is a std::string, which cannot
  // be built from a null pointer.
  EXPECT_FALSE(BasicAuthMatches(nullptr, password));
}

TEST(ReviewAccess, ConstantTimeEqualsIsEquality) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
  // The explicit length of 3 keeps the bytes after the embedded NUL. The next pair differs only
  // there, so a comparison that stopped at the NUL would wrongly report equality.
  EXPECT_TRUE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ReviewAccess, OnlyThePagesOwnOriginMayWrite) {
  struct Case {
    const char* origin;
    const char* host;
    bool own;
  };
  // A null origin means none was given, and it is accepted even without a host; an empty origin or
  // the literal text "null" is refused. Otherwise the scheme must be http and the host and port
  // must match, ignoring letter case: 8085 against 8086 fails.
  const Case cases[] = {
      {nullptr, "127.0.0.1:8085", true},
      {nullptr, nullptr, true},
      {"http://127.0.0.1:8085", "127.0.0.1:8085", true},
      {"http://LOCALHOST:8085", "localhost:8085", true},
      {"http://192.168.1.20:8085", "192.168.1.20:8085", true},
      {"http://127.0.0.1:8085", "127.0.0.1:8086", false},
      {"http://evil.example", "127.0.0.1:8085", false},
      {"https://127.0.0.1:8085", "127.0.0.1:8085", false},
      {"null", "127.0.0.1:8085", false},
      {"http://127.0.0.1:8085", nullptr, false},
      {"", "127.0.0.1:8085", false},
  };
  for (const auto& c : cases) {
    // Null pointers are replaced by a label, since a std::string must not be built from one.
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " / " +
                 (c.host ? c.host : "(none)"));
    EXPECT_EQ(OriginIsOwn(c.origin, c.host), c.own);
  }
}

TEST(ReviewAccess, LoopbackHostNames) {
  for (const char* yes : {"localhost", "localhost:8085", "LocalHost:1", "127.0.0.1",
                          "127.0.0.1:8085", "127.1.2.3:80", "[::1]", "[::1]:8085"}) {
    EXPECT_TRUE(HostIsLoopbackName(yes)) << yes;
  }
  for (const char* no : {"evil.example", "evil.example:8085", "localhost.evil.example",
                         "127.0.0.1.evil.example", "192.168.1.20:8085", "", "[::2]:80"}) {
    EXPECT_FALSE(HostIsLoopbackName(no)) << no;
  }
  // A missing host is not loopback, whereas OriginIsOwn accepts a missing origin.
  EXPECT_FALSE(HostIsLoopbackName(nullptr));
}

}  // namespace
