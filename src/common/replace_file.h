// Files replaced whole: written beside their place and renamed over it, so that a
// reader (a browser, a web server) never sees half a file, and a crash leaves the
// last whole one.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// Writes `bytes` to a dotfile beside `path` (".<name>.tmp", which the review server
// never serves) and renames it over `path`, mode 0644: whoever opens `path` gets the
// old file or the new one, whole. Fails with "failed to write <path>: <reason>"; the
// temporary file never outlives a failure.
Result<void> ReplaceFileWhole(const std::string& path, std::string_view bytes);
