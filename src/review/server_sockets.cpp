#include "review/server_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr auto kWardenInterval = std::chrono::milliseconds(200);

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

int localPortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

bool isStreamSocketOnPort(int fd, int port) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  int type = 0;
  socklen_t typeLen = sizeof(type);
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
         localPortOf(local) == port;
}

}  // namespace

std::vector<UniqueFd> ServerSockets(int port) {
  std::vector<UniqueFd> found;
  DirHandle dir(::opendir("/proc/self/fd"));
  if (!dir) return found;
  const int own = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (!isStreamSocketOnPort(static_cast<int>(fd), port)) continue;
    UniqueFd copy(::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0));
    if (copy.valid() && isStreamSocketOnPort(copy.get(), port)) found.push_back(std::move(copy));
  }
  return found;
}

namespace {

// What the warden knows from its earlier scans, by socket inode: the connections it let
// stay, older than any it sees for the first time, and those it shut down, which are on
// their way out and no longer count. Only sockets still there are remembered.
struct WardenMemory {
  std::set<ino_t> kept;
  std::set<ino_t> cut;
};

// Closes the newest connections of any client address that holds more than `cap`.
// Connections kept by an earlier scan are the oldest; among the others, inode numbers
// mostly follow the order the sockets were made in, but not always: they come from
// per-processor batches.
void capConnectionsPerClient(int port, int cap, WardenMemory& memory) {
  struct Connection {
    ino_t inode;
    int fd;
  };
  const std::vector<UniqueFd> sockets = ServerSockets(port);
  std::map<std::string, std::vector<Connection>> byClient;
  for (const UniqueFd& s : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(s.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;  // listener
    struct stat st {};
    if (::fstat(s.get(), &st) != 0) continue;
    std::string client;
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      client.assign(reinterpret_cast<const char*>(&in->sin_addr), sizeof(in->sin_addr));
    } else if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      client.assign(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof(in6->sin6_addr));
    }
    byClient[client].push_back({st.st_ino, s.get()});
  }
  WardenMemory next;
  for (auto& [client, connections] : byClient) {
    std::vector<Connection> live;
    for (const Connection& c : connections) {
      if (memory.cut.count(c.inode) != 0) {
        next.cut.insert(c.inode);
      } else {
        live.push_back(c);
      }
    }
    std::sort(live.begin(), live.end(), [&memory](const Connection& a, const Connection& b) {
      const bool aKept = memory.kept.count(a.inode) != 0;
      const bool bKept = memory.kept.count(b.inode) != 0;
      return aKept != bKept ? aKept : a.inode < b.inode;
    });
    for (size_t i = 0; i < live.size(); ++i) {
      if (i < static_cast<size_t>(cap)) {
        next.kept.insert(live[i].inode);
      } else {
        ::shutdown(live[i].fd, SHUT_RDWR);
        next.cut.insert(live[i].inode);
      }
    }
  }
  memory = std::move(next);
}

}  // namespace

ConnectionWarden::ConnectionWarden(int cap) : cap_(cap) {}

ConnectionWarden::~ConnectionWarden() { Stop(); }

void ConnectionWarden::Guard(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this, port] { run(port); });
}

void ConnectionWarden::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionWarden::Opened() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (++open_ != 1) return;
  }
  wake_.notify_all();
}

void ConnectionWarden::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
}

// An excess connection is found at most one interval after it opened: the first scan
// comes one interval after the first connection woke the thread, the next ones one
// interval apart for as long as any stays open. A page load's connections are usually
// gone by then, and with none open there is nothing to scan.
void ConnectionWarden::run(int port) {
  WardenMemory memory;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || open_ > 0; });
    if (wake_.wait_for(lock, kWardenInterval, [this] { return stop_; })) return;
    if (open_ == 0) continue;
    lock.unlock();
    capConnectionsPerClient(port, cap_, memory);
    lock.lock();
  }
}
