// The cleaner and masker every peer's text passes on its way into a log line or an
// error: a peer must not forge a line, move the cursor or have a secret echoed back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/outside_text.h"
#include "fuzz/fuzz_check.h"

namespace {

// Input: one byte for the cut, two secrets, then the text (fields end at NUL).
struct Case {
  size_t maxChars = 0;
  std::vector<std::string> secrets;
  std::string text;
};

Case Read(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Case c;
  c.maxChars = in.Byte() * 2;
  c.secrets.push_back(in.Field());
  c.secrets.push_back(in.Field());
  c.text = in.Rest();
  return c;
}

// No C0 control, no DEL and no C1 control (U+0080..U+009F as UTF-8).
void CheckOneLine(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    FuzzExpect(c >= 0x20 && c != 0x7f, "no control character survives", out);
    if (c == 0xc2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      FuzzExpect(next < 0x80 || next > 0x9f, "no C1 control survives", out);
    }
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A secret whose pieces can be looked for in the output literally: printable ASCII
// without the mask's "*" and the escapes' "\", and long enough to have pieces.
bool Checkable(const std::string& secret) {
  if (secret.size() < kSecretPieceLength) return false;
  for (unsigned char c : secret) {
    if (c < 0x20 || c > 0x7e || c == '*' || c == '\\') return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `out` with each escape (\xNN, \n, \r, \t) left as a bare "\": the escape of an
// ESC shows "1b", which is the peer's text, not a piece of a secret that holds it.
std::string WithoutEscapes(std::string_view out) {
  std::string scrubbed;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 3 < out.size() && out[i + 1] == 'x' && HexDigit(out[i + 2]) >= 0 &&
        HexDigit(out[i + 3]) >= 0) {
      i += 3;
    } else if (out[i] == '\\' && i + 1 < out.size() &&
               (out[i + 1] == 'n' || out[i + 1] == 'r' || out[i + 1] == 't')) {
      i += 1;
    } else {
      scrubbed += out[i];
      continue;
    }
    scrubbed += '\\';
  }
  return scrubbed;
}

// No run of kSecretPieceLength characters of `secret` in `shown`, as written or once
// every %XX is decoded.
void CheckMasked(const std::string& shown, const std::string& secret) {
  const std::string out = WithoutEscapes(shown);
  const std::string decoded = PercentDecoded(out);
  for (size_t i = 0; i + kSecretPieceLength <= secret.size(); ++i) {
    const std::string_view piece = std::string_view(secret).substr(i, kSecretPieceLength);
    FuzzExpect(out.find(piece) == std::string::npos, "a piece of a secret shows", out);
    FuzzExpect(decoded.find(piece) == std::string::npos, "a piece of a secret shows decoded", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The callers cut a peer's text before it is masked; 64 KB is the most read.
  if (size > 64 * 1024) return 0;
  const Case c = Read(data, size);
  // Secrets are keys, tokens and passwords: a few hundred bytes at most.
  for (const auto& s : c.secrets) {
    if (s.size() > 256) return 0;
  }

  const std::string escaped = EscapeControlChars(c.text);
  CheckOneLine(escaped);
  if (ValidUtf8(c.text)) FuzzExpect(ValidUtf8(escaped), "escaping keeps UTF-8 whole", escaped);

  const std::string cut = CutText(c.text, c.maxChars);
  FuzzExpect(cut.size() <= c.text.size() + 3, "a cut text is no longer than the text", cut);
  if (ValidUtf8(c.text)) FuzzExpect(ValidUtf8(cut), "a cut keeps UTF-8 whole", cut);

  const std::string out = OutsideText(c.text, c.secrets, c.maxChars);
  CheckOneLine(out);
  // Each character kept becomes at most eight bytes (a C1 control as two \xNN).
  FuzzExpect(out.size() <= 8 * 4 * c.maxChars + 3, "outside text stays bounded", out);
  if (ValidUtf8(c.text)) FuzzExpect(ValidUtf8(out), "outside text stays UTF-8", out);
  for (const auto& s : c.secrets) {
    if (Checkable(s)) CheckMasked(out, s);
  }

  // Whole texts are masked only when short (error messages); OutsideText cuts first.
  if (c.text.size() > 2048) return 0;
  const std::string masked = MaskSecretPieces(c.text, c.secrets);
  for (const auto& s : c.secrets) {
    if (Checkable(s)) CheckMasked(masked, s);
  }
  const std::string single = MaskSecret(c.text, c.secrets[0]);
  if (Checkable(c.secrets[0])) CheckMasked(single, c.secrets[0]);
  return 0;
}
