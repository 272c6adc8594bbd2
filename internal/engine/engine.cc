/*
 * Creates engines for a skill directory, makes and checks run ids, reads and checks the skill
 * manifest, and starts runs. A start takes the run's lock file, creates the run log and appends
 * the opened event before anything else, so a failed preparation still has a log to record into.
 * prepareRun then checks the manifest and digests the source. On failure the engine appends an
 * initialization-failed event, with its code taken from initializationCode, and stores the
 * receipt. On success it appends the started event, hands the run to advance and stores the
 * receipt whatever advance returned.
 */
#include "internal/engine/engine.h"

#include <sys/stat.h>

#include <ctime>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/runlog/events.h"
#include "internal/protocol/digest.h"
#include "internal/protocol/skillsource.h"
#include "internal/receipt/patterns.h"
#include "internal/sys/file.h"
#include "internal/sys/lock.h"
#include "internal/sys/publish.h"
#include "internal/sys/random.h"

namespace zskill::engine {
namespace {

// The engine's own reading of skill.json.
struct runManifest {
  // Must be exactly 1; prepareRun refuses any other value as manifest_invalid.
  std::int64_t Version = 0;
  std::string ZelvoVersion;
  std::string SkillVersion;
  std::string Language;
  // Must hold at least one element; an empty run vector is refused.
  std::vector<std::string> Run;
  // Maps each JSON key of skill.json to its member, so decoding fills only these five.
  static const json::Fields<runManifest>& jsonFields() {
    static const json::Fields<runManifest> f{
        json::field("version", &runManifest::Version), json::field("zelvo_version", &runManifest::ZelvoVersion),
        json::field("skill_version", &runManifest::SkillVersion), json::field("language", &runManifest::Language),
        json::field("run", &runManifest::Run)};
    return f;
  }
};

// Any successful stat counts, so a directory named main.go also counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Joins the present errors into one (one message per line); a single error stays as it is.
Error joinErrors(std::vector<Error> errs) {
  // Callers always pass at least one error, so the front element exists; two or more are joined
  // one message per line.
  if (errs.size() == 1) return std::move(errs.front());
  return Error::join(std::move(errs));
}

}  // namespace

// The message is read from err before err is moved into the cause, and RunError keeps its own copy
// taken earlier.
Error RunError::make(std::string runID, Error err) {
  std::string msg = fmt::format("run {}: {}", runID, err.message());
  Error e = Error::typed(ErrorKind::RunError, std::move(msg), RunError{runID, err});
  e.withCause(std::move(err));
  return e;
}

Result<std::string> newRunID() {
  // Five random bytes give the ten hexadecimal digits of the id's tail.
  auto hex = sys::randomHex(5);
  if (!hex) return fail(wrapf(hex.error(), "make run id"));
  return fmt::format("run_{}_{}", static_cast<long long>(std::time(nullptr)), *hex);
}

Status checkRunID(std::string_view id) {
  // Only exact matches of "." and ".." are refused, so "..x" passes while "a/b" and "" are
  // refused.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return failf("invalid run id {}: a run id is a plain file name", base::quote(id));
  return {};
}

std::string initializationCode(const Error& err) {
  // The first code that the message begins with wins; for example "manifest_invalid: language is
  // unsupported" yields "manifest_invalid".
  static const char* codes[] = {"manifest_invalid",     "manifest_read_failed", "runtime_version_missing",
                                "runtime_incompatible", "runner_missing",       "source_digest_failed"};
  for (const char* c : codes)
    if (err.message().starts_with(c)) return c;
  return "initialization_failed";
}

Result<Engine> Engine::New(std::string_view skillDir) {
  auto abs = base::absPath(skillDir);
  if (!abs) return fail(abs.error());
  // The receipt store and the outbox beside the runs directory must not lead out of the skill directory either;
  // they are refused here, before anything is created, so that no verb starts work it could not record.
  for (const char* sibling : {"receipts", "outbox"})
    if (auto st = sys::ensureResolvesInside(*abs, base::joinPath(*abs, ".zelvo", sibling)); !st)
      return fail(st.error());
  // runlog resolves the runs directory only after both sibling checks have passed.
  auto runs = runlog::RunsDir(*abs);
  if (!runs) return fail(runs.error());
  Engine e;
  e.SkillDir = *abs;
  e.RunsDir = *runs;
  return e;
}

Result<Engine> Engine::NewWithRunsDir(std::string_view skillDir, std::string_view runsDir) {
  auto abs = base::absPath(skillDir);
  if (!abs) return fail(abs.error());
  auto runs = base::absPath(runsDir);
  if (!runs) return fail(runs.error());
  // Unlike New, no sibling check is made here; the given directory is only created with its
  // missing parents.
  if (auto st = sys::mkdirAll(*runs, 0700); !st) return fail(st.error());
  Engine e;
  e.SkillDir = *abs;
  e.RunsDir = *runs;
  return e;
}

std::string Engine::lockPath(std::string_view runID) const {
  // The lock sits beside the logs in RunsDir, for example run id r gives <RunsDir>/r.lock.
  return base::joinPath(RunsDir, std::string(runID) + ".lock");
}

Result<std::string> Engine::currentDigest(std::string_view profile) const {
  // An empty profile selects the unprofiled digest; any other profile name is passed through.
  if (profile.empty()) return protocol::DigestSkillDir(SkillDir);
  return protocol::DigestSkillDirProfile(SkillDir, profile);
}

Result<PreparedRun> Engine::prepareRun() const {
  PreparedRun out;
  // Set before any check, so even a legacy skill without a manifest gets its name from the
  // directory.
  out.Skill.Name = base::baseName(SkillDir);
  auto bytes = sys::readFile(base::joinPath(SkillDir, "skill.json"));
  if (!bytes) {
    // Only a missing manifest falls back to the legacy check; any other read error stops as
    // manifest_read_failed.
    if (!bytes.error().is(ErrorKind::NotExist)) return fail(wrapf(bytes.error(), "manifest_read_failed"));
    if (!exists(base::joinPath(SkillDir, "main.go"))) return fail(Error("runner_missing"));
    // A legacy Go skill: no manifest, no version checks.
  } else {
    runManifest m;
    if (auto st = json::decode(*bytes, m); !st) return fail(wrapf(st.error(), "manifest_invalid"));
    if (m.Version != 1 || !receipt::matchesSemanticVersion(m.ZelvoVersion) || m.Run.empty())
      return fail(Error("manifest_invalid: skill.json requires version 1, zelvo_version, and run"));
    if (!m.SkillVersion.empty() && !receipt::matchesSemanticVersion(m.SkillVersion))
      return fail(Error("manifest_invalid: skill_version must be an exact semantic version"));
    if (m.Language != "go" && m.Language != "rust" && m.Language != "python" && m.Language != "typescript")
      return fail(Error("manifest_invalid: language is unsupported"));
    // An empty supervisor version is refused only when a manifest exists; a legacy skill skips
    // every version check.
    if (SupervisorVersion.empty()) return fail(Error("runtime_version_missing"));
    // The supervisor version "dev" accepts any zelvo_version; every other value must equal it byte
    // for byte.
    if (SupervisorVersion != "dev" && SupervisorVersion != m.ZelvoVersion)
      return fail(Error("runtime_incompatible"));
    out.Skill.Version = m.SkillVersion;
    out.RequiredVersion = m.ZelvoVersion;
  }
  // Both branches digest with profile V1, the same profile the started event records.
  auto digest = protocol::DigestSkillDirProfile(SkillDir, protocol::SkillSourceProfileV1);
  if (!digest) return fail(wrapf(digest.error(), "source_digest_failed"));
  out.Skill.Digest = *digest;
  return out;
}

ProgressResult Engine::StartRunWithOptions(std::optional<std::string_view> input,
                                           std::optional<receipt::ExperimentContext> experiment) {
  ProgressResult res;
  auto id = newRunID();
  if (!id) {
    res.error = id.error();
    return res;
  }
  const std::string& runID = *id;
  // The lock is kept in a local for the rest of the start, so every append below happens while it
  // is held.
  auto lock = sys::FileLock::acquire(lockPath(runID));
  if (!lock) {
    res.error = RunError::make(runID, wrapf(lock.error(), "lock run"));
    return res;
  }
  auto created = runlog::Create(RunsDir, runID);
  if (!created) {
    res.error = RunError::make(runID, created.error());
    return res;
  }
  runlog::Log& log = *created;

  // Absent input is digested as empty bytes, so no input and empty input record the same digest.
  const std::string inputDigest = protocol::DigestBytes(input ? *input : std::string_view());
  const std::string skillName = base::baseName(SkillDir);
  runlog::RunOpenedData opened{experiment, inputDigest, runID, skillName, SupervisorVersion};
  if (auto ev = log.Append(runlog::EventRunOpened, opened); !ev) {
    res.error = RunError::make(runID, ev.error());
    return res;
  }

  auto prepared = prepareRun();
  if (!prepared) {
    std::vector<Error> errs{prepared.error()};
    runlog::RunInitializationFailedData data{initializationCode(prepared.error()), runlog::PhaseInitialize};
    // A failing append or receipt store is added beside the preparation error and does not replace
    // it.
    if (auto ev = log.Append(runlog::EventRunInitializationFailed, data); !ev) errs.push_back(ev.error());
    if (auto st = materialize(runID); !st) errs.push_back(wrapf(st.error(), "materialize receipt"));
    res.error = RunError::make(runID, joinErrors(std::move(errs)));
    return res;
  }

  runlog::RunStartedData started{experiment,
                          inputDigest,
                          prepared->RequiredVersion,
                          runID,
                          prepared->Skill,
                          prepared->Skill.Digest,
                          protocol::SkillSourceProfileV1,
                          SupervisorVersion};
  if (auto ev = log.Append(runlog::EventRunStarted, started); !ev) {
    res.error = RunError::make(runID, ev.error());
    return res;
  }

  auto progress = advance(log, runID);
  // The receipt is stored before advance's outcome is looked at, so a failed step still leaves a
  // receipt.
  auto stored = materialize(runID);
  if (!progress) {
    std::vector<Error> errs{progress.error()};
    if (!stored) errs.push_back(wrapf(stored.error(), "materialize receipt"));
    res.error = RunError::make(runID, joinErrors(std::move(errs)));
    return res;
  }
  res.progress = std::move(*progress);
  // A successful step whose receipt could not be stored returns both the progress and the error.
  if (!stored) res.error = RunError::make(runID, wrapf(stored.error(), "materialize receipt"));
  return res;
}

}  // namespace zskill::engine
