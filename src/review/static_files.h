// The review server's static files: an ordinary static file server over review/
// (content types, a generated listing for a directory without index.html, not-found for
// anything else, range and conditional requests). Nothing outside review/ is ever read:
// `..` in any encoding, NUL bytes, dotfiles and symlinks that resolve outside review/ are
// answered with not-found, and a listing leaves such entries out.
#pragma once

#include <string>

struct mg_connection;

// Answers one request with a file under `root` (review/ resolved to an absolute path
// without symlinks), whatever its method. Returns the status sent, or 0 when civetweb's
// own static file handling should serve the (checked, plain) path.
int ServeStaticFile(mg_connection* conn, const std::string& root);
