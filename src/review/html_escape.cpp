/*
 * Escapes outside text one character at a time for the review pages.
 */
#include "review/html_escape.h"

std::string EscapeHTML(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (char c : text) {
    // Counts input characters, not escaped output, so no entity is cut: with limit 3, "a&bc"
    // becomes "a&amp;b…".
    if (kept++ == limit) {
      out += "…";
      break;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // A control character would only break a line of the page source.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}
