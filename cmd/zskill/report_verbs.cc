// report and prune.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cmd/zskill/progress.h"
#include "cmd/zskill/store_verbs.h"
#include "internal/flag/flag.h"
#include "internal/receipt/report.h"
#include "internal/receipt/store.h"
#include "internal/runlog/events.h"
#include "internal/runlog/log.h"
#include "internal/sys/file.h"

namespace zskill::cmd {

namespace {

// A terminal run that prune may delete, with the modification time of its log.
struct candidate {
  std::string id;
  base::Time mod;
};

// A log counts as terminal if any of its events has a terminal type, wherever that event appears
// in the log.
bool terminalLog(const runlog::Log& log) {
  return std::ranges::any_of(log.Events(), [](const runlog::Event& ev) { return runlog::terminalEventType(ev.Type); });
}

// The nanosecond modification time of the log orders the candidates and is also compared against
// the age cutoff.
Result<base::Time> modTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(sys::pathError("stat", path, errno));
  return base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// An empty bound gives the default Time value; any other text must be RFC3339.
Result<base::Time> parseReportTime(std::string_view text) {
  if (text.empty()) return base::Time{};
  return base::parseRFC3339(text);
}

Status cmdReport(const Args& args, IO& io) {
  flag::FlagSet fs("report", flag::ErrorMode::Exit, io.err);
  const std::string& fromText = fs.stringOption("from", "", "inclusive RFC3339 start time");
  const std::string& toText = fs.stringOption("to", "", "inclusive RFC3339 end time");
  const std::string& experiment = fs.stringOption("experiment", "", "experiment identifier");
  const base::Duration& threshold = fs.durationOption("open-age-threshold", base::Duration::zero(),
                                                      "classify open runs older than this query threshold");
  const std::string& format = fs.stringOption("format", "table", "table or json");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // A negative open-age threshold, more than one positional argument or an unknown format all get
  // this same usage error.
  if (fs.args().size() != 1 || (format != "table" && format != "json") || threshold < base::Duration::zero())
    return failf("report takes one skill directory, a nonnegative threshold, and format table or json");

  auto from = parseReportTime(fromText);
  if (!from) return fail(wrapf(std::move(from.error()), "--from"));
  auto to = parseReportTime(toText);
  if (!to) return fail(wrapf(std::move(to.error()), "--to"));
  // The order is compared only when both bounds were given, since an absent bound holds the
  // default Time value.
  if (!fromText.empty() && !toText.empty() && *to < *from) return failf("report --to must not precede --from");

  auto eng = newEngine(fs.args()[0]);
  if (!eng) return fail(std::move(eng.error()));
  const receipt::Store store = receipt::StoreForRunsDir(eng->RunsDir);
  auto receipts = receipt::LoadStoredReceipts(store);
  if (!receipts) return fail(std::move(receipts.error()));

  receipt::ReportFilter filter;
  filter.From = *from;
  filter.To = *to;
  filter.OpenAgeThreshold = threshold;
  filter.Experiment = experiment;
  // With --to given, open-run ages are measured from that end time instead of now, so a report
  // over a past window repeats exactly.
  filter.Now = toText.empty() ? base::Time::now() : *to;
  auto report = receipt::BuildReport(*receipts, filter);
  if (!report) return fail(std::move(report.error()));

  if (format == "json") {
    io.out << receipt::FormatReportJSON(*report);
    if (!io.out.flush()) return failf("write standard output: output stream failed");
    return {};
  }
  io.out << receipt::FormatReportTable(*report, threshold);
  io.out.flush();
  return {};
}

Status cmdPrune(const Args& args, IO& io) {
  flag::FlagSet fs("prune", flag::ErrorMode::Exit, io.err);
  const base::Duration& olderThan = fs.durationOption("older-than", base::Duration::zero(),
                                                      "minimum terminal-run age, for example 24h or 720h");
  const int64_t& keepLast = fs.intOption("keep-last", 0, "always keep this many newest terminal runs");
  const bool& dryRun = fs.boolOption("dry-run", false, "print runs without deleting them");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1 || olderThan <= base::Duration::zero() || keepLast < 0)
    return failf("prune takes one skill directory, --older-than greater than zero, and a nonnegative --keep-last");

  auto eng = newEngine(fs.args()[0]);
  if (!eng) return fail(std::move(eng.error()));
  auto runs = eng->ListRuns();
  if (!runs) return fail(std::move(runs.error()));

  // Every log is read before anything is deleted: one that cannot be read or parsed stops the verb here.
  std::vector<candidate> candidates;
  for (const std::string& id : *runs) {
    auto log = eng->Log(id);
    if (!log) return fail(std::move(log.error()));
    if (!terminalLog(*log)) continue;
    auto mod = modTime(log->Path);
    if (!mod) return fail(std::move(mod.error()));
    candidates.push_back({id, *mod});
  }
  // Newest first. The stable sort keeps ListRuns order among equal times, so the runs kept by
  // --keep-last do not vary between calls.
  std::ranges::stable_sort(candidates, [](const candidate& a, const candidate& b) { return a.mod > b.mod; });

  const base::Time cutoff = base::Time::now() - olderThan;
  int64_t count = 0;
  // For example, keepLast=2 with 5 candidates: positions 0 and 1 are kept whatever their age. Of
  // positions 2 to 4, only runs modified strictly before now minus olderThan are pruned.
  for (std::size_t pos = 0; pos < candidates.size(); ++pos) {
    const candidate& c = candidates[pos];
    if (static_cast<int64_t>(pos) < keepLast) continue;
    if (!(c.mod < cutoff)) continue;
    io.out << "prune: " << c.id << '\n';
    io.out.flush();
    if (dryRun) {
      ++count;
      continue;
    }
    // The receipt outlives the log, so that later reports still count the run.
    if (auto r = eng->MaterializeReceipt(c.id); !r)
      return fail(wrapf(std::move(r.error()), "prune: preserve receipt for {}", c.id));
    // The log is removed only after its receipt is stored; if removal fails, the verb stops and
    // later runs stay untouched.
    const std::string logFile = runlog::logPath(eng->RunsDir, c.id);
    if (::unlink(logFile.c_str()) != 0) return fail(sys::pathError("remove", logFile, errno));
    // The run's lock file is removed too, and a failure there is ignored.
    const std::string lockFile = eng->lockPath(c.id);
    ::unlink(lockFile.c_str());
    ++count;
  }
  // On a dry run the count covers the runs that would have been deleted.
  io.out << "prune: " << count << " terminal run(s) selected\n";
  io.out.flush();
  return {};
}

}  // namespace zskill::cmd
