// Runs the built program as a child in a working directory, its output in a file.
#pragma once

#include "support/capture.h"  // ReadFile, WriteFile

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct ChildProcess {
  pid_t pid = -1;
  std::string outputPath;  // standard output and standard error together

  // Starts `binary` with `args` in `workDir`; `env` entries ("NAME=value") are
  // added to the inherited environment.
  static ChildProcess Start(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& workDir, const std::vector<std::string>& env = {});
  std::string Output() const;
  // Waits until the output holds `text`; false on timeout or when the child ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int sig) const;
  // Waits for the exit; the raw wait status, or -1 on timeout (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid(o.pid), outputPath(std::move(o.outputPath)) {
    o.pid = -1;
  }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(outputPath, o.outputPath);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();
};

// A fresh temporary directory, removed with everything in it on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// Paths in `dir` whose names start with `prefix`.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& prefix);
