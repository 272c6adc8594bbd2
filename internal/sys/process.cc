#include "internal/sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

extern char** environ;

namespace zskill::sys {
namespace {

std::string reasonText(int err) {
  std::string s = strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string signalText(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? d : ("signal " + std::to_string(sig));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

Status setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return failf("set pipe non-blocking: {}", reasonText(errno));
  return {};
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !wasPending) {
    struct timespec zero {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  Status open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return failf("create pipe: {}", reasonText(errno));
    r = fds[0];
    w = fds[1];
    return {};
  }
};

// What the child needs between vfork and exec, all prepared by the parent.
struct ChildStart {
  int fds[3];       // standard input, output and error of the child; -1 keeps the parent's
  const char* dir;  // working directory, or nullptr
  const char* prog;
  char** argv;
  char** envp;
  int report;  // write end of the pipe that carries a start failure; closed by a successful exec
};

// The child between vfork and exec: it shares the parent's memory, so it changes nothing but its own frame, file
// descriptors, signal mask and dispositions, and leaves through execve or _exit. A failure is reported as
// (stage, errno) on the report pipe.
[[noreturn]] void childFailed(int report, int stage) {
  int msg[2] = {stage, errno};
  ssize_t ignored = ::write(report, msg, sizeof msg);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void startChild(const ChildStart& c) {
  auto die = [&](int stage) { childFailed(c.report, stage); };
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // Move the sources out of the way of 0..2 first so that the dup2 calls cannot clobber each other.
  int fds[3] = {c.fds[0], c.fds[1], c.fds[2]};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) {
      int d = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (d < 0) die(1);
      fds[i] = d;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == i) {
      int fl = fcntl(i, F_GETFD);
      if (fl >= 0) fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
    } else if (fds[i] >= 0) {
      if (dup2(fds[i], i) < 0) die(1);
    }
  }
  if (c.dir && chdir(c.dir) != 0) die(2);
  execve(c.prog, c.argv, c.envp);
  childFailed(c.report, 3);
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* p = getenv("PATH");
  std::string path = p ? p : "";
  size_t start = 0;
  while (!path.empty()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only absolute entries are searched: an empty or relative entry would run whatever the current directory
    // happens to hold under that name.
    if (!dir.empty() && dir[0] == '/' && isExecutable(dir + "/" + name)) return dir + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ErrorKind::StartFailed));
}

Result<ProcessResult> run(const ProcessSpec& proc) {
  ProcessResult res;
  if (proc.argv.empty()) {
    res.status = fail(Error("exec: no command", ErrorKind::StartFailed));
    return res;
  }
  auto prog = lookPath(proc.argv[0]);
  if (!prog) {
    res.status = fail(prog.error());
    return res;
  }

  // Everything the child needs is built before fork: only async-signal-safe calls happen in the child.
  std::vector<std::string> envStore;
  {
    std::map<std::string, std::string> over;  // a name given twice: the last value wins
    for (const auto& [k, v] : proc.env) over[k] = v;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      if (!over.count(kv.substr(0, kv.find('=')))) envStore.push_back(std::move(kv));
    }
    for (const auto& [k, v] : over) envStore.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = proc.argv;
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string progPath = *prog;

  Pipe in, out, err, report;
  if (proc.stdinData) {
    if (auto st = in.open(); !st) return fail(st.error());
  }
  if (proc.stdoutMode == Output::Capture)
    if (auto st = out.open(); !st) return fail(st.error());
  if (proc.stderrMode == Output::Capture)
    if (auto st = err.open(); !st) return fail(st.error());
  if (auto st = report.open(); !st) return fail(st.error());
  int devNull = -1;
  if (!proc.stdinData || proc.stdoutMode == Output::Discard || proc.stderrMode == Output::Discard) {
    devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return failf("open /dev/null: {}", reasonText(errno));
  }
  int stdinSrc = proc.stdinData ? in.r : devNull;
  int stdoutDst = proc.stdoutMode == Output::Capture ? out.w
                  : proc.stdoutMode == Output::Discard ? devNull
                                                       : proc.stdoutFd;
  int stderrDst = proc.stderrMode == Output::Capture ? err.w
                  : proc.stderrMode == Output::Discard ? devNull
                  : proc.stderrMode == Output::Stdout  ? stdoutDst
                                                       : proc.stderrFd;
  const char* dir = proc.dir.empty() ? nullptr : proc.dir.c_str();

  // vfork: the child borrows this process's memory until it execs or exits, so starting a program costs the same
  // however large this process has grown. The child runs only startChild.
  ChildStart child{{stdinSrc, stdoutDst, stderrDst}, dir, progPath.c_str(), argv.data(), envp.data(), report.w};
  pid_t pid = vfork();
  if (pid < 0) {
    int e = errno;
    if (devNull >= 0) ::close(devNull);
    res.status = fail(Error("fork/exec " + progPath + ": " + reasonText(e), ErrorKind::StartFailed));
    return res;
  }
  if (pid == 0) startChild(child);

  // Parent.
  closeFd(in.r);
  closeFd(out.w);
  closeFd(err.w);
  closeFd(report.w);
  if (devNull >= 0) ::close(devNull);

  // Did exec succeed?
  int msg[2] = {0, 0};
  ssize_t got;
  do got = ::read(report.r, msg, sizeof msg);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string m = msg[0] == 2   ? "chdir " + proc.dir + ": " + reasonText(msg[1])
                    : msg[0] == 1 ? "fork/exec " + progPath + ": set up standard streams: " + reasonText(msg[1])
                                  : "fork/exec " + progPath + ": " + reasonText(msg[1]);
    res.status = fail(Error(m, ErrorKind::StartFailed));
    return res;
  }

  for (int fd : {in.w, out.r, err.r})
    if (fd >= 0)
      if (auto st = setNonBlocking(fd); !st) {
        kill(pid, SIGKILL);
        int s;
        waitpid(pid, &s, 0);
        return fail(st.error());
      }

  const std::string& input = proc.stdinData ? *proc.stdinData : std::string();
  size_t written = 0;
  if (in.w >= 0 && input.empty()) closeFd(in.w);

  // A process descriptor tells when the child exits, so that the wait needs no polling; without one (older
  // kernels) the exit is checked every few milliseconds once the output is complete.
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  bool reaped = false, killed = false;
  int wstatus = 0;
  Status collectError;
  auto tryReap = [&]() {
    if (reaped) return;
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) reaped = true;
  };
  char buf[65536];
  using clock = std::chrono::steady_clock;
  while (true) {
    bool pipesOpen = in.w >= 0 || out.r >= 0 || err.r >= 0;
    if (!pipesOpen) tryReap();
    if (!pipesOpen && reaped) break;
    if (proc.deadline && !killed && clock::now() >= *proc.deadline) {
      tryReap();
      if (!reaped) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    // Once the child is killed or reaped the deadline has nothing left to act on: from then on the wait is only
    // for the pipes, which descendants may hold open for as long as they like.
    int timeoutMs = -1;
    if (proc.deadline && !killed && !reaped) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*proc.deadline - clock::now()).count() + 1;
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (!pipesOpen && pidfd < 0) {
      // Output is complete; wait for the exit itself, still watching the deadline.
      int step = 2;
      timeoutMs = timeoutMs < 0 ? step : std::min(timeoutMs, step);
    }
    std::vector<pollfd> pfds;
    if (!pipesOpen && pidfd >= 0) pfds.push_back({pidfd, POLLIN, 0});
    if (in.w >= 0) pfds.push_back({in.w, POLLOUT, 0});
    if (out.r >= 0) pfds.push_back({out.r, POLLIN, 0});
    if (err.r >= 0) pfds.push_back({err.r, POLLIN, 0});
    int n = poll(pfds.data(), pfds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      collectError = failf("wait for process output: {}", reasonText(errno));
      break;
    }
    for (const auto& p : pfds) {
      if (!p.revents) continue;
      if (p.fd == pidfd) continue;  // the exit is collected at the top of the loop
      if (p.fd == in.w) {
        ssize_t w = writeNoSigpipe(in.w, input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) closeFd(in.w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          closeFd(in.w);  // the child stopped reading: not our failure
        }
        continue;
      }
      int& fd = p.fd == out.r ? out.r : err.r;
      std::string& sink = p.fd == out.r ? res.stdoutData : res.stderrData;
      while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) {
          closeFd(fd);
        } else if (errno != EAGAIN && errno != EINTR) {
          collectError = failf("read process output: {}", reasonText(errno));
          closeFd(fd);
        }
        break;
      }
    }
  }
  if (!reaped) {
    // Left the loop on a collection error: do not leave the child running unobserved.
    if (!collectError) kill(pid, SIGKILL);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  if (pidfd >= 0) ::close(pidfd);
  res.deadlinePassed = killed || (proc.deadline && clock::now() >= *proc.deadline);
  if (!collectError) return fail(collectError.error());

  if (killed) {
    res.status = fail(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
  } else if (WIFEXITED(wstatus)) {
    res.exitCode = WEXITSTATUS(wstatus);
    if (res.exitCode != 0)
      res.status = fail(Error::typed(ErrorKind::ExitStatus, fmt::format("exit status {}", res.exitCode), res.exitCode));
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    res.status = fail(Error::typed(ErrorKind::Signaled, "signal: " + signalText(sig), sig));
  }
  return res;
}

}  // namespace zskill::sys
