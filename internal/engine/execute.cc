// One execution of the skill program: the replay journal, the command, the version re-check, the child process.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/base/path.h"
#include "internal/engine/engine.h"
#include "internal/runlog/events.h"
#include "internal/guard/state.h"
#include "internal/sys/process.h"
#include "internal/sys/publish.h"
#include "internal/sys/temp.h"

namespace zskill::engine {
namespace {

struct runnerManifest {
  std::string Language;
  std::vector<std::string> Run;
  static const json::Fields<runnerManifest>& jsonFields() {
    static const json::Fields<runnerManifest> f{json::field("language", &runnerManifest::Language),
                                                json::field("run", &runnerManifest::Run)};
    return f;
  }
};

struct versionManifest {
  std::int64_t Version = 0;
  std::string ZelvoVersion;
  static const json::Fields<versionManifest>& jsonFields() {
    static const json::Fields<versionManifest> f{json::field("version", &versionManifest::Version),
                                                 json::field("zelvo_version", &versionManifest::ZelvoVersion)};
    return f;
  }
};

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Removes the journal file when the execution ends, whatever its outcome, then gives up its lock.
struct RemoveOnExit {
  std::string path;
  int fd = -1;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::string_view kJournalPattern = "zelvo-journal-*.json";
constexpr std::chrono::seconds kAbandonedJournalAge{60};

// The runtime-version re-check: nothing to add when skill.json cannot be read or decoded; else the value of
// ZELVO_SUPERVISOR_VERSION or the refusal.
Result<std::optional<std::string>> recheckVersion(const std::string& skillDir, const std::string& supervisor) {
  auto bytes = sys::readFile(base::joinPath(skillDir, "skill.json"));
  if (!bytes) return std::optional<std::string>();
  versionManifest m;
  if (!json::decode(*bytes, m)) return std::optional<std::string>();
  if (m.Version != 1 || m.ZelvoVersion.empty())
    return failf("skill.json version 1 requires a declared Zelvo version");
  if (supervisor.empty())
    return failf("skill requires Zelvo {}, but the running supervisor version is missing", m.ZelvoVersion);
  if (supervisor != "dev" && supervisor != m.ZelvoVersion)
    return failf("skill requires Zelvo {}, but the running supervisor is Zelvo {}", m.ZelvoVersion, supervisor);
  return std::optional<std::string>(supervisor == "dev" ? m.ZelvoVersion : supervisor);
}

// The requests and results of the events read last in this process, by sequence. Reading is a function of the
// events alone, so a log whose events begin with exactly these goes on with the events after them.
struct Operations {
  std::vector<runlog::Event> events;
  std::map<std::int64_t, protocol::Request> requests;
  std::map<std::int64_t, json::Raw> results;
};
std::mutex operationsMu;
Operations& seen = *new Operations;  // never destroyed: the process ends without freeing it

// Brings seen up to the events of log; on a failure seen starts over at the next call.
Status readOperations(const runlog::Log& log) {
  const std::vector<runlog::Event>& events = log.Events();
  const std::size_t n = seen.events.size();
  if (n > events.size() || !std::equal(seen.events.begin(), seen.events.end(), events.begin())) seen = Operations{};
  for (std::size_t i = seen.events.size(); i < events.size(); ++i) {
    const runlog::Event& ev = events[i];
    if (ev.Type == runlog::EventOperationRequested) {
      protocol::RequestEnvelope env;
      if (auto st = ev.Decode(env); !st) {
        seen = Operations{};
        return st;
      }
      seen.requests[env.Sequence] = env.Request;
    } else if (ev.Type == runlog::EventOperationCompleted) {
      runlog::OperationCompletedData c;
      if (auto st = ev.Decode(c); !st) {
        seen = Operations{};
        return st;
      }
      seen.results[c.Sequence] = c.Result;
    }
    seen.events.push_back(ev);
  }
  return {};
}

}  // namespace

Result<bool> sequenceRequested(const runlog::Log& log, std::int64_t sequence) {
  std::lock_guard lock(operationsMu);
  if (auto st = readOperations(log); !st) return fail(st.error());
  return seen.requests.contains(sequence);
}

Result<std::vector<std::string>> runnerCommand(const std::string& skillDir) {
  auto bytes = sys::readFile(base::joinPath(skillDir, "skill.json"));
  if (!bytes) {
    struct stat st;
    if (::stat(base::joinPath(skillDir, "main.go").c_str(), &st) == 0)
      return std::vector<std::string>{"go", "run", "."};
    return failf("cannot determine how to run the skill in {}: add skill.json with {{\"run\": [...]}} or a main.go",
                 skillDir);
  }
  runnerManifest m;
  if (auto st = json::decode(*bytes, m); !st) return fail(wrapf(st.error(), "skill.json does not decode"));
  if (m.Run.empty()) return failf("skill.json must declare a non-empty run command");
  if (m.Language == "python" && m.Run.front() == "python") {
    const char* py = getenv("ZELVO_PYTHON");
    std::string v = trimSpace(py ? py : "");
    if (!v.empty()) m.Run.front() = v;
  }
  return m.Run;
}

std::string executionFailureCode(const Error& err) {
  if (err.is(ErrorKind::InvalidProgramOutput)) return "invalid_program_output";
  if (err.is(ErrorKind::DeadlineExceeded)) return "execution_timeout";
  if (err.message().find("skill program failed") != std::string::npos) return "subprocess_failed";
  return "execution_failed";
}

Result<protocol::ProgramOutput> Engine::execute(const runlog::Log& log, const std::string& runID) {
  auto state = guard::Reconstruct(log);
  if (!state) return fail(state.error());

  // The completed operations, by sequence.
  protocol::Journal journal;
  journal.RunID = runID;
  journal.Skill = state->Skill;
  {
    std::lock_guard lock(operationsMu);
    if (auto st = readOperations(log); !st) return fail(st.error());
    const auto& requests = seen.requests;
    const auto& results = seen.results;
    for (std::int64_t n = 1;; ++n) {
      auto rq = requests.find(n);
      auto rs = results.find(n);
      if (rq == requests.end() || rs == results.end()) break;
      protocol::JournalEntry entry;
      entry.Request = rq->second;
      entry.Response = protocol::ResponseEnvelope{runID, n, rq->second.ID, "completed", rs->second};
      journal.Entries.push_back(std::move(entry));
    }
  }

  // A supervisor killed during an execution cannot remove its journal; the journal stays locked while in use,
  // so a later execution removes those whose supervisor is gone, once they are a minute old.
  sys::removeAbandonedTemps("", kJournalPattern, kAbandonedJournalAge);
  auto file = sys::createLockedTemp("", kJournalPattern);
  if (!file) return fail(file.error());
  RemoveOnExit cleanup{file->path, file->fd};
  auto written = sys::writeAll(file->fd, json::encode(journal) + "\n", file->path);
  if (!written) return fail(written.error());

  auto argv = runnerCommand(SkillDir);
  if (!argv) return fail(argv.error());

  sys::ProcessSpec proc;
  proc.argv = *argv;
  proc.dir = SkillDir;
  proc.env = {{"ZELVO_JOURNAL", file->path}};
  proc.deadline = std::chrono::steady_clock::now() + ProgramTimeout;

  auto version = recheckVersion(SkillDir, SupervisorVersion);
  if (!version) return fail(version.error());
  if (*version) proc.env.emplace_back("ZELVO_SUPERVISOR_VERSION", **version);

  proc.stdoutMode = sys::Output::Capture;
  proc.stderrMode = sys::Output::PassThrough;
  proc.stderrFd = Stderr;
  auto ran = sys::run(proc);
  if (!ran) return fail(wrapf(ran.error(), "skill program failed"));
  if (!ran->status) {
    if (ran->deadlinePassed) {
      Error cause = ran->status.error().is(ErrorKind::DeadlineExceeded)
                        ? ran->status.error()
                        : Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
      return fail(wrapf(cause, "skill program timeout"));
    }
    return fail(wrapf(ran->status.error(), "skill program failed"));
  }
  auto out = protocol::DecodeProgramOutput(ran->stdoutData);
  if (!out) return fail(wrapf(out.error(), "skill program emitted invalid output"));
  return out;
}

}  // namespace zskill::engine
