#include "common/outside_text.h"

#include <algorithm>
#include <cctype>

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Length in bytes of the UTF-8 character at text[i]. A lead byte takes its
// continuation bytes with it; a byte that fits no sequence counts alone.
size_t Utf8CharBytes(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len = 1;
  if ((c >> 5) == 0x6) len = 2;
  if ((c >> 4) == 0xe) len = 3;
  if ((c >> 3) == 0x1e) len = 4;
  size_t k = 1;
  while (k < len && i + k < text.size() &&
         (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80) {
    ++k;
  }
  return k;
}

// Length in bytes of the first `maxChars` UTF-8 characters of `text`.
size_t Utf8PrefixBytes(std::string_view text, size_t maxChars) {
  size_t i = 0;
  for (size_t chars = 0; chars < maxChars && i < text.size(); ++chars) {
    i += Utf8CharBytes(text, i);
  }
  return i;
}

// A secret's run may begin or end inside a character (a secret is bytes, and so
// is a peer's text); the mask then takes the whole character, so that what stays
// visible is still UTF-8 and no half of a sequence joins its neighbour.
void HideWholeCharacters(std::string_view text, std::vector<bool>& hidden) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8CharBytes(text, i);
    const auto begin = hidden.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = begin + static_cast<std::ptrdiff_t>(len);
    if (std::find(begin, end, true) != end) std::fill(begin, end, true);
    i += len;
  }
}

std::string PercentEncode(const std::string& s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

bool IsPercentEscape(std::string_view text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() &&
         std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[at + 2]));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// The longest run starting at text[at] that occurs somewhere in `secret`.
size_t LongestRunAt(std::string_view text, size_t at, const std::string& secret) {
  size_t best = 0;
  for (size_t j = 0; j < secret.size(); ++j) {
    size_t n = 0;
    while (at + n < text.size() && j + n < secret.size() && text[at + n] == secret[j + n]) ++n;
    best = std::max(best, n);
  }
  return best;
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      AppendHexEscape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      AppendHexEscape(out, c);
      AppendHexEscape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CutText(std::string_view text, size_t maxChars) {
  const size_t keep = Utf8PrefixBytes(text, maxChars);
  if (keep == text.size()) return std::string(text);
  return std::string(text.substr(0, keep)) + "…";
}

std::string MaskSecretPieces(std::string_view text, const std::vector<std::string>& secrets) {
  struct Form {
    std::string text;
    size_t minRun;
  };
  std::vector<Form> forms;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    const size_t minRun = std::min(kSecretPieceLength, s.size());
    for (std::string f : {s, PercentEncode(s, true), PercentEncode(s, false)}) {
      forms.push_back(Form{std::move(f), minRun});
    }
  }
  if (forms.empty()) return std::string(text);
  std::vector<bool> hidden(text.size(), false);
  // Runs as written: the secret, or a piece of its usual percent-encoded form.
  for (size_t i = 0; i < text.size(); ++i) {
    for (const auto& f : forms) {
      const size_t n = LongestRunAt(text, i, f.text);
      if (n >= f.minRun) std::fill(hidden.begin() + i, hidden.begin() + i + n, true);
    }
  }
  // Runs once every %XX is decoded, however the peer chose to encode: each decoded
  // byte remembers the bytes of `text` it came from.
  std::string decoded;
  std::vector<size_t> from, to;
  for (size_t i = 0; i < text.size();) {
    const bool escape = IsPercentEscape(text, i);
    decoded +=
        escape ? static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])) : text[i];
    from.push_back(i);
    i += escape ? 3 : 1;
    to.push_back(i);
  }
  if (decoded.size() < text.size()) {
    for (size_t i = 0; i < decoded.size(); ++i) {
      for (const auto& s : secrets) {
        if (s.empty()) continue;
        const size_t n = LongestRunAt(decoded, i, s);
        if (n >= std::min(kSecretPieceLength, s.size())) {
          std::fill(hidden.begin() + from[i], hidden.begin() + to[i + n - 1], true);
        }
      }
    }
  }
  HideWholeCharacters(text, hidden);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kSecretMask;  // one mask for each hidden stretch
    }
  }
  return out;
}

std::string OutsideText(std::string_view text, const std::vector<std::string>& secrets,
                        size_t maxChars) {
  // Cut first: a piece of a secret that the cut leaves visible is still a run of
  // its characters and is masked like any other, and masking stays cheap on a
  // large body.
  const size_t keep = Utf8PrefixBytes(text, maxChars);
  std::string out = EscapeControlChars(MaskSecretPieces(text.substr(0, keep), secrets));
  if (keep < text.size()) out += "…";
  return out;
}

std::string MaskSecret(std::string text, const std::string& secret) {
  return MaskSecretPieces(text, {secret});
}
