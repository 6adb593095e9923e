// Captures everything written to file descriptor 1 (logMessage writes there with
// write(2), so std::cout redirection would not see it).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Stops capturing (once) and returns what was written.
  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
  bool done_ = false;
};

// A fresh temporary directory made current for the test's lifetime; the old
// working directory is restored and the directory removed afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& path() const { return path_; }
  std::filesystem::path dir() const { return path_; }

 private:
  std::string path_;
  std::string oldCwd_;
};

// Runs a command through /bin/sh, returning its exit status and its stdout+stderr.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command);

// The messages of log lines, without their "[HH:MM:SS.mmm] L " prefix, one per line.
std::vector<std::string> LogMessages(const std::string& out);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
