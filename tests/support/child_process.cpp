/*
 * Forks and runs a program with both output streams sent to a file in its working directory, then
 * follows it through that file and waitpid. Start hands back the pid and the file's path; Output
 * and WaitForOutput read the file afresh, so they work while the child runs and after it has
 * ended. Wait and the destructor both reap the child. Wait sets pid to -1 once it has done so,
 * which turns a later Signal, Wait or destructor into a no-op and keeps a reused pid from being
 * hit.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

ChildProcess ChildProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                                 const std::string& workDir, const std::vector<std::string>& env) {
  ChildProcess c;
  // A new file per child, so a restart never shows the previous run's output.
  static std::atomic<int> counter{0};
  c.outputPath = workDir + "/.child_output_" + std::to_string(counter++);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(c.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Opening before the chdir lets a relative workDir name the same file here and in the parent's
    // later reads.
    if (fd < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A blocked signal stays blocked across exec, so a mask inherited from the test could keep
    // SIGINT or SIGTERM from reaching the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // putenv keeps the pointer, not a copy; env stays alive here until execv replaces the process.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  c.pid = pid;
  return c;
}

std::string ChildProcess::Output() const { return ReadFile(outputPath); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for text that came during the final sleep.
  return Output().find(text) != std::string::npos;
}

void ChildProcess::Signal(int sig) const {
  if (pid > 0) ::kill(pid, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (pid > 0) {
    // WNOHANG gives 0 while the child still runs, so the loop can watch the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillet_test_XXXXXX").string();
  if (::mkdtemp(tmpl.data())) path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<std::string> ListFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}
