#include "common/outside_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OutsideText, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, ümlaut and 📊", "plain text, ümlaut and 📊"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J cleared", "\\x1b[2J cleared"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"bell\x07 del\x7f unit\x1f", "bell\\x07 del\\x7f unit\\x1f"},
      {"csi \xc2\x9b"
       "2J, nbsp \xc2\xa0",
       "csi \\xc2\\x9b2J, nbsp \xc2\xa0"},
      {"back\\slash and \\n as text", "back\\slash and \\n as text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.in), c.want) << c.in;
}

TEST(OutsideText, CutCountsCharactersNotBytes) {
  EXPECT_EQ(CutText("abcdef", 6), "abcdef");
  EXPECT_EQ(CutText("abcdef", 4), "abcd…");
  EXPECT_EQ(CutText("üüüü", 2), "üü…");
  EXPECT_EQ(CutText("📊📊", 1), "📊…");
  EXPECT_EQ(CutText("\xff\xfe"
                    "abc",
                    3),
            "\xff\xfe"
            "a…");
  EXPECT_EQ(CutText("ab\xe2\x82", 3), "ab\xe2\x82");  // a sequence broken off at the end
  EXPECT_EQ(CutText(std::string(100000, 'x'), 200), std::string(200, 'x') + "…");
}

TEST(OutsideText, SecretsAreMaskedByPiece) {
  const std::string key = "AIzaSyD-abcdefghijklmnopqrstuvwxyz01234";  // 39 characters
  const std::string pw = "p@ss w/rd";
  const std::vector<std::string> secrets = {key, pw, "", "short"};
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"whole key", "key=" + key + "&x", "key=***&x"},
      {"key minus its last character", "bad key " + key.substr(0, 38), "bad key ***"},
      {"key in halves", key.substr(0, 20) + " / " + key.substr(20), "*** / ***"},
      {"eight characters are a piece", "x" + key.substr(10, 8) + "y", "x***y"},
      {"seven are not", "x" + key.substr(10, 7) + "y", "x" + key.substr(10, 7) + "y"},
      {"percent-encoded, upper case hex", "u=p%40ss%20w%2Frd", "u=***"},
      {"percent-encoded, lower case hex", "u=p%40ss%20w%2frd!", "u=***!"},
      {"a piece of the encoded form", "…%20w%2Frd", "…***"},
      {"every byte encoded", "k=%70%40%73%73%20%77%2f%72%64.", "k=***."},
      {"a piece, partly encoded", "x" + key.substr(0, 4) + "%53%79%44%2D" + key.substr(8, 2),
       "x***"},
      {"a short secret only whole", "short, shor", "***, shor"},
      {"nothing to mask", "HTTP 401: unauthorized", "HTTP 401: unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretPieces(c.in, secrets), c.want) << c.name;
  EXPECT_EQ(MaskSecretPieces("anything at all", {}), "anything at all");
}

TEST(OutsideText, AMaskTakesWholeCharacters) {
  // A secret is bytes: a run of them may begin or end inside a character of the text.
  // The mask takes the whole character, so what is left stays UTF-8.
  const std::string secret = "\x8csecretkey-12ed\xc2k";
  EXPECT_EQ(MaskSecretPieces("key \xc3\x8csecretkey-12ed\xc2\x9b!", {secret}), "key ***!");
  EXPECT_EQ(OutsideText("HTTP 802: key secretkey-12ed\xc2\x9b", {secret}), "HTTP 802: key ***");
}

TEST(MaskSecret, ReplacesEveryOccurrence) {
  // Occurrences side by side are one masked stretch.
  EXPECT_EQ(MaskSecret("a KEY b KEYKEY", "KEY"), "a *** b ***");
  EXPECT_EQ(MaskSecret("echo AIzaSyKEY-abcdef", "AIzaSyKEY-abcdefgh"), "echo ***");
  EXPECT_EQ(MaskSecret("text", ""), "text");
}

TEST(OutsideText, MasksThenCutsThenEscapes) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-part";
  // A forged second line and a terminal escape arrive as one visible line.
  EXPECT_EQ(OutsideText("oops\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%\x1b[2J", {token}),
            "oops\\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%\\x1b[2J");
  EXPECT_EQ(OutsideText("token " + token + " refused", {token}), "token *** refused");
  // A piece the cut leaves visible is still a piece.
  EXPECT_EQ(OutsideText("t=" + token, {token}, 12), "t=***…");
  const std::string big(1 << 20, '\n');
  const std::string shown = OutsideText(big);
  EXPECT_EQ(shown.size(), 2 * kOutsideTextLogChars + std::string("…").size());
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

}  // namespace
