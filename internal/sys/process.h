// Child processes started from an argument vector (never through a shell unless the vector names one).
//
// run() starts the program, feeds its standard input, collects its standard output (and, when asked, its standard
// error) in memory while it runs, and waits for it. A deadline kills the direct child with SIGKILL; its own children
// are not signalled, and run() returns only once the captured pipes are closed by every process that holds them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace zskill::sys {

// Where a child's standard output or standard error goes.
enum class Output {
  Capture,      // collected in memory
  PassThrough,  // written straight to the given file descriptor
  Discard,      // /dev/null
  Stdout,       // standard error only: wherever standard output goes, as one stream in the order written
};

struct ProcessSpec {
  // argv[0] is looked up on the caller's PATH when it contains no "/" (absolute entries only; none without PATH).
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the caller's.
  std::string dir;
  // Variables added to (or replacing those of) the caller's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes for standard input; none means the child reads end of file at once.
  std::optional<std::string> stdinData;
  Output stdoutMode = Output::Capture;
  int stdoutFd = 1;
  Output stderrMode = Output::PassThrough;
  int stderrFd = 2;
  // When set, the direct child is killed with SIGKILL once this instant passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ProcessResult {
  std::string stdoutData;  // captured standard output (empty unless captured)
  std::string stderrData;  // captured standard error (empty unless captured on its own)
  // Ok for exit status 0. Otherwise one of the kinds:
  //   StartFailed       the program could not be started ("exec: ...", "chdir ...", "fork/exec ...")
  //   ExitStatus        "exit status N" (fields: int status)
  //   Signaled          "signal: killed" and the like (fields: int signal)
  //   DeadlineExceeded  "context deadline exceeded": killed because the deadline passed
  Status status;
  // The deadline had passed when run() returned, however the child ended.
  bool deadlinePassed = false;
  // Exit status when the child exited, -1 otherwise.
  int exitCode = -1;
};

// Runs the process to completion. Failures of the process itself are reported in ProcessResult::status;
// the Result fails only when collecting the output or waiting for the child fails.
Result<ProcessResult> run(const ProcessSpec& proc);

// The path of an executable named on PATH (or the name itself when it contains "/"). Only absolute PATH entries
// are searched, so with PATH unset or empty a bare name is never found.
// Error: exec: "<name>": executable file not found in $PATH (kind StartFailed).
Result<std::string> lookPath(const std::string& name);

}  // namespace zskill::sys
