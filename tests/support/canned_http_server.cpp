#include "support/canned_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Length of the request body the head announces, or 0.
size_t ContentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& stop) {
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<CannedHttpServer> CannedHttpServer::Start(const Answer& answer) {
  std::unique_ptr<CannedHttpServer> self(new CannedHttpServer());
  self->answer_ = answer;
  self->answer_.size = std::max(answer.size, answer.begin.size());
  self->listener_ = LoopbackListener::Open();
  if (!self->listener_.Valid()) return nullptr;
  self->thread_ = std::thread([s = self.get()] { s->Serve(); });
  return self;
}

CannedHttpServer::~CannedHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string CannedHttpServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(listener_.Port());
}

void CannedHttpServer::Serve() {
  while (!stop_.load()) {
    const int fd = listener_.Accept(std::chrono::milliseconds(100));
    if (fd < 0) continue;
    Answer1(fd);
    ::close(fd);
  }
}

void CannedHttpServer::Answer1(int fd) {
  // Read the whole request first, so the client is not answered mid-send.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string request;
  char buf[16384];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos ||
         request.size() < headEnd + 4 + ContentLength(request.substr(0, headEnd + 2))) {
    if (!WaitReadable(fd, deadline, stop_)) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos) headEnd = request.find("\r\n\r\n");
  }
  requests_++;
  const std::string head = "HTTP/1.1 " + std::to_string(answer_.status) +
                           " Canned\r\nContent-Type: " + answer_.contentType +
                           "\r\nContent-Length: " + std::to_string(answer_.size) +
                           "\r\nConnection: close\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  const std::string filler(65536, 'a');
  size_t done = 0;
  while (done < answer_.size && !stop_.load()) {
    const char* from;
    size_t len;
    if (done < answer_.begin.size()) {
      from = answer_.begin.data() + done;
      len = answer_.begin.size() - done;
    } else {
      from = filler.data();
      len = std::min(filler.size(), answer_.size - done);
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > deadline + kRequestTimeout) return;
      continue;
    }
    const ssize_t n = ::send(fd, from, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // the client has gone
    done += static_cast<size_t>(n);
    sent_ += n;
  }
}
