// The web server that offers the review/ directory of the working directory to a
// browser, as an ordinary static file server: files with their content types, a
// generated listing for a directory without index.html, not-found for anything else,
// range and conditional requests. Nothing outside review/ is ever read: `..` in any
// encoding, NUL bytes, dotfiles and symlinks that resolve outside review/ are answered
// with not-found. There is no /approve endpoint.
//
// Listens on TCP port 8085 on all interfaces. The environment variable
// QUILLET_REVIEW_PORT overrides that for tests: either a port ("18085", "0" for any
// free port) or an IPv4 address and port ("127.0.0.1:0").
#pragma once

// Logs "🌐 Review server running at http://localhost:<port>/review.html", then opens
// the port and serves from background threads. When the port cannot be opened (taken,
// or a bad QUILLET_REVIEW_PORT) it logs "Review server error: <reason>" and returns;
// the rest of the program carries on without the server. Calling it while a server
// runs has no effect.
void startReviewServer();

// Closes the listener and every open connection without waiting for requests in
// progress to finish, then returns. Has no effect when no server runs.
void stopReviewServer();

// The TCP port the running server listens on, or 0 when none runs. Lets tests that
// asked for port 0 find the server.
int ReviewServerPort();
