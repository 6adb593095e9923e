// Text from outside (a peer's answer, a file, the camera) on its way into a log
// line or an error text. A peer must not be able to forge a line, move the
// terminal's cursor, fill the disk or have a secret echoed back into the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// `text` with every control character shown escaped: line feed as \n, carriage
// return as \r, tab as \t, the rest of C0, DEL and the C1 controls (U+0080 to
// U+009F, which some terminals obey like ESC [) as \xNN per byte. Everything else,
// backslashes and other UTF-8 included, is kept, so the result is one harmless line.
std::string EscapeControlChars(std::string_view text);

// The first `maxChars` characters of `text` (UTF-8 code points; a stray byte counts
// as one), followed by "…" when something was cut.
std::string CutText(std::string_view text, size_t maxChars);

// The masks that replace a secret or a piece of one.
inline constexpr const char* kSecretMask = "***";
// A secret is also found in a peer's text by any run of this many of its characters.
inline constexpr size_t kSecretPieceLength = 8;

// `text` with every run of at least kSecretPieceLength consecutive characters of
// any of `secrets` replaced by kSecretMask, as written or percent-encoded (upper or
// lower case hex), so a secret echoed back cut short, split in halves or encoded is
// not shown either. A secret shorter than that is masked where it appears whole.
// Empty secrets are ignored.
std::string MaskSecretPieces(std::string_view text, const std::vector<std::string>& secrets);

// How much of a peer's text goes into one log line.
inline constexpr size_t kOutsideTextLogChars = 200;

// Outside text made fit for a log line: secrets masked, cut to `maxChars`, control
// characters escaped.
std::string OutsideText(std::string_view text, const std::vector<std::string>& secrets = {},
                        size_t maxChars = kOutsideTextLogChars);

// `text` with `secret`, and every piece of it, masked as MaskSecretPieces (below)
// masks them; an empty secret masks nothing. For texts from outside (error bodies,
// transport reasons) that may echo a key or a token.
std::string MaskSecret(std::string text, const std::string& secret);
