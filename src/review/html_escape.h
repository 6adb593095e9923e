// Text from outside made safe inside the review pages' HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `text` made safe inside HTML text and attribute values (& < > " ' escaped, control
// characters as spaces), cut after `limit` characters with "…": text from outside
// (an error from the vision service, say) can neither add markup nor grow a row
// without bound.
std::string EscapeHTML(std::string_view text, size_t limit = SIZE_MAX);
