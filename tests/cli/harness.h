// Black-box helpers: run the built zskill (or any program) with arguments, standard input, environment and working
// directory, capturing standard output, standard error and the exit status; and temporary directories.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zskill::clitest {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number when the program was killed
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> input;           // standard input; none gives /dev/null
  std::map<std::string, std::string> env;     // added or replaced variables
  std::vector<std::string> unset;             // variables removed
  std::string cwd;                            // working directory; empty keeps the test's own
  std::chrono::seconds timeout{120};          // killed with SIGKILL after this
};

// Path of the zskill binary under test.
inline std::string zskillPath() { return ZSKILL_BIN; }

inline Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& opts = {}) {
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : opts.unset) envMap.erase(u);
  for (const auto& [k, v] : opts.env) envMap[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    if (opts.input) {
      dup2(inPipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (!opts.input) {
    close(inPipe[1]);
    inPipe[1] = -1;
  }
  // Feed standard input and drain both outputs together, so a child that writes before reading cannot stall.
  signal(SIGPIPE, SIG_IGN);
  Outcome r;
  std::size_t written = 0;
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    std::vector<pollfd> fds;
    if (inPipe[1] >= 0) fds.push_back({inPipe[1], POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (killed && left < std::chrono::seconds(-5)) break;  // something else keeps the pipes open
    int n = poll(fds.data(), fds.size(), killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inPipe[1]) {
        const std::string& data = *opts.input;
        ssize_t w = written < data.size() ? write(p.fd, data.data() + written, data.size() - written) : 0;
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written >= data.size()) {
          close(inPipe[1]);
          inPipe[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got > 0) {
        (p.fd == outFd ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(p.fd);
        (p.fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  return r;
}

inline Outcome runZskill(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  return runProgram(zskillPath(), args, opts);
}

// The whole content of a file; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh directory under the system temporary directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zskill-cli-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    // Symbolic links resolved, so paths compare equal to what the program resolves.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel inside the directory.
  std::string path(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (parent directories created) and returns its path.
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << content;
      if (!f) throw std::runtime_error("write " + p);
    }
    chmod(p.c_str(), mode);
    return p;
  }
  std::string mkdir(const std::string& rel) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    if (!f) throw std::runtime_error("read " + path(rel));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }

 private:
  std::string path_;
};

// The lines a successful helper install ends with.
inline const std::string kHelperReady =
    "helper: Zelvo developer helper is ready\n"
    "next: restart your coding agent, then ask it to create or convert a skill workflow\n"
    "learn: Use Zelvo to explain how coded skill workflows work.\n"
    "create: Use Zelvo to create a tested skill workflow for releasing my package.\n"
    "convert: Use Zelvo to convert my existing release SKILL.md into a tested skill workflow.\n";

// A scratch repository (repo/, with an empty .git) beside a private home directory (home/), in one temporary
// directory; the file helpers take paths relative to the repository root.
class ScratchRepo {
 public:
  ScratchRepo() {
    dir.mkdir("repo/.git");
    dir.mkdir("home");
  }
  std::string root() const { return dir.path("repo"); }
  std::string path(const std::string& rel) const { return dir.path("repo/" + rel); }
  bool exists(const std::string& rel) const { return dir.exists("repo/" + rel); }
  std::string read(const std::string& rel) const { return dir.read("repo/" + rel); }
  void write(const std::string& rel, const std::string& text) const { dir.write("repo/" + rel, text); }

  TempDir dir;
};

}  // namespace zskill::clitest
