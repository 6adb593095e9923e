#include "review/static_files.h"

#include <civetweb.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "review/html_escape.h"
#include "review/server_answers.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Undoes percent-encoding once, as the server does before it maps the path to a file.
std::string percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Refuses what a static file server must never map to a file: NUL bytes (which would cut
// "/review.html\0.txt" short), backslashes, `..` and dotfile segments. Works on the
// decoded path, so every percent-encoded form of these is refused as well.
bool pathIsClean(const std::string& decoded) {
  if (decoded.empty() || decoded[0] != '/') return false;
  if (decoded.find('\0') != std::string::npos) return false;
  if (decoded.find('\\') != std::string::npos) return false;
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (!segment.empty() && segment[0] == '.') return false;  // ".", "..", ".git", ...
    start = end + 1;
  }
  return true;
}

// A path that exists must resolve, symlinks followed, to review/ itself or below it.
// A missing path is left to the server, which answers not-found.
bool staysInsideRoot(const std::string& root, const std::string& decoded) {
  const std::string path = root + decoded;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return true;
  const std::string_view real(resolved);
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          real[root.size()] == '/');
}

// True when the request's first byte range starts at or past the end of the file, or
// ends before it starts. civetweb answers those with 206 and a negative Content-Length,
// which clients treat as a broken response; they get 416 here instead.
bool rangeUnsatisfiable(const char* range, long long size) {
  if (range == nullptr) return false;
  std::string_view header(range);
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  if (header.substr(0, 6) != "bytes=") return false;
  header.remove_prefix(6);
  // Only "first-" and "first-last" are judged here; suffix ranges ("-500") and anything
  // malformed are left to the server.
  auto readNumber = [&header](unsigned long long* value) {
    if (header.empty() || !std::isdigit(static_cast<unsigned char>(header.front()))) return false;
    *value = 0;
    while (!header.empty() && std::isdigit(static_cast<unsigned char>(header.front()))) {
      if (*value > 1000000000000000000ULL) return false;
      *value = *value * 10 + static_cast<unsigned long long>(header.front() - '0');
      header.remove_prefix(1);
    }
    return true;
  };
  unsigned long long first = 0;
  if (!readNumber(&first) || header.empty() || header.front() != '-') return false;
  header.remove_prefix(1);
  if (first >= static_cast<unsigned long long>(size)) return true;
  unsigned long long last = 0;
  return readNumber(&last) && last < first;
}

void sendRangeNotSatisfiable(mg_connection* conn, long long size) {
  mg_printf(conn,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n",
            size);
}

// ---- Directory listing -----------------------------------------------------------

std::string urlEncode(const std::string& name) {
  std::vector<char> out(name.size() * 3 + 1);
  mg_url_encode(name.c_str(), out.data(), out.size());
  return out.data();
}

struct ListedEntry {
  std::string name;
  bool directory = false;
  long long size = 0;
  time_t modified = 0;
};

// The entries a listing may show: no dotfiles, and nothing that leads out of review/
// (or nowhere), since its size and date would tell about a file outside.
std::vector<ListedEntry> listableEntries(const std::string& root, const std::string& dirPath) {
  std::vector<ListedEntry> entries;
  DirHandle dir(::opendir(dirPath.c_str()));
  if (!dir) return entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = dirPath + "/" + name;
    if (!staysInsideRoot(root, path.substr(root.size()))) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    entries.push_back({name, S_ISDIR(st.st_mode), static_cast<long long>(st.st_size), st.st_mtime});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

std::string listingPage(const std::string& shownPath, const std::vector<ListedEntry>& entries) {
  const std::string title = "Index of " + EscapeHTML(shownPath);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>" + title +
                     "</title></head><body>\n<h1>" + title +
                     "</h1>\n<table>\n<tr><th>Name</th><th>Modified</th><th>Size</th></tr>\n";
  if (shownPath != "/") page += "<tr><td><a href=\"../\">Parent directory</a></td></tr>\n";
  for (const ListedEntry& e : entries) {
    const std::string suffix = e.directory ? "/" : "";
    char when[32] = "";
    tm local{};
    if (::localtime_r(&e.modified, &local) != nullptr) {
      std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
    }
    page += "<tr><td><a href=\"" + urlEncode(e.name) + suffix + "\">" + EscapeHTML(e.name) +
            suffix + "</a></td><td>" + when + "</td><td>" +
            (e.directory ? std::string("[DIRECTORY]") : std::to_string(e.size)) + "</td></tr>\n";
  }
  page += "</table>\n</body></html>\n";
  return page;
}

// A directory asked for with its trailing slash: its index.html if that is a plain
// file inside review/, else the filtered listing. Returns 0 when civetweb should serve
// the index itself.
int serveDirectory(mg_connection* conn, const std::string& root, const std::string& decoded,
                   bool plainRead) {
  const std::string dirPath = root + decoded;
  const std::string index = decoded + "index.html";
  struct stat st {};
  if (::stat((root + index).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !staysInsideRoot(root, index)) {
      mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
      return 404;
    }
    if (plainRead) return 0;
    mg_send_file(conn, (root + index).c_str());
    return 200;
  }
  SendText(
      conn, 200, "text/html; charset=utf-8",
      listingPage(decoded, listableEntries(root, dirPath.substr(0, dirPath.size() - 1))));
  return 200;
}

}  // namespace

// Serves a file under the root after the path checks. The server is told not to
// decode paths itself, because a decoded %00 ends the C string early and hides what
// follows: "/review.html%00.txt" would quietly become "/review.html". Here the raw path
// and its decoded form are both checked; a plain path then goes to the server's own
// static file handling, an encoded one is served by name after decoding. Answers are
// only ever reads of files under the root: not-found for anything refused.
int ServeStaticFile(mg_connection* conn, const std::string& root) {
  const mg_request_info* info = mg_get_request_info(conn);
  const char* raw = info->local_uri_raw;
  bool safe = raw != nullptr;
  std::string decoded;
  if (safe) {
    decoded = percentDecode(raw);
    safe = pathIsClean(raw) && pathIsClean(decoded) && staysInsideRoot(root, decoded);
  }
  if (!safe) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  // Like any static file server, every method reads: civetweb's own answers to POST,
  // PUT and DELETE (405, or an authentication challenge) would suggest there is
  // something to write to.
  const std::string_view method(info->request_method != nullptr ? info->request_method : "");
  const bool plainRead = decoded == raw && (method == "GET" || method == "HEAD");
  struct stat st {};
  const std::string path = root + decoded;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    if (decoded.back() == '/') return serveDirectory(conn, root, decoded, plainRead);
    // Relative links in a listing need the slash; civetweb would list the directory
    // itself for some methods, without the filter above.
    SendText(conn, 301, "text/plain; charset=utf-8", "", "Location: " + std::string(raw) + "/\r\n");
    return 301;
  }
  if (exists && S_ISREG(st.st_mode) &&
      rangeUnsatisfiable(mg_get_header(conn, "Range"), static_cast<long long>(st.st_size))) {
    sendRangeNotSatisfiable(conn, static_cast<long long>(st.st_size));
    return 416;
  }
  if (plainRead) return 0;
  mg_send_file(conn, path.c_str());
  return 200;
}
