/*
 * Summarises a list of run receipts into a LocalReport and renders a finished report as indented
 * JSON or a plain-text table. BuildReport walks the receipts once, skipping those outside the
 * start-time and experiment filter, and accumulates per-name counts in std::map tallies held in a
 * local Tallies value, plus one optional total for each reported operation kind. After the loop,
 * each tally becomes a NamedCount list sorted by name. Every addition goes through addSaturating,
 * so counts clamp at the 64-bit limits instead of wrapping. LoadStoredReceipts reads every receipt
 * from a Store for BuildReport, and the LoadedReceipt overload copies the receipts out and
 * delegates.
 */
#include "internal/receipt/report.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zskill::receipt {
namespace {

// Totals saturate at the limits of 64 bits rather than wrap: a sum that large is already meaningless, but a
// wrapped one would turn into a plausible-looking negative figure.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Overflow needs b to push a past a limit in b's own direction, so the sign of b tells which
  // limit was crossed; e.g. (max-1)+(max-1) returns max.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void tallyAdd(std::map<std::string, std::int64_t>& tally, const std::string& name, std::int64_t n) {
  // operator[] inserts a zero slot for a name not seen before, so the first addition starts from
  // 0.
  auto& slot = tally[name];
  slot = addSaturating(slot, n);
}

// The separator goes only between parts, and empty parts are kept, so {"", "0.5.0"} gives "|0.5.0"
// and the key still has one separator per gap.
std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += kGroupSeparator;
    out += p;
    first = false;
  }
  return out;
}

// The position of a kind here fixes its position in report.Operations; a kind not listed is never
// counted.
constexpr std::array<std::string_view, 3> kReportedKinds = {"ask_user", "agent_task", "run_command"};

// One map per grouped figure; operations[i] belongs to kReportedKinds[i], and an empty optional
// means no selected receipt had that kind, so it is left out of the report.
struct Tallies {
  std::map<std::string, std::int64_t> phases, dispositions, reasons, requirements, runtimes, sources, experiments;
  std::array<std::optional<ReportOperationSummary>, kReportedKinds.size()> operations;
};

// Every phase other than the two finished ones counts as open, including diverged and
// recoverable_error.
bool isOpenPhase(std::string_view phase) { return phase != kPhaseTerminal && phase != kPhaseInitializationFailed; }

}  // namespace

// The map is iterated in key order, so the list comes out sorted however the receipts were
// ordered.
std::vector<NamedCount> namedCounts(const std::map<std::string, std::int64_t>& tally) {
  // std::map<std::string, ...> orders its keys by unsigned byte comparison.
  std::vector<NamedCount> out;
  out.reserve(tally.size());
  for (const auto& [name, count] : tally) out.push_back({name, count});
  return out;
}

Result<LocalReport> BuildReport(const std::vector<RunReceipt>& receipts, ReportFilter filter) {
  LocalReport report;
  Tallies t;
  // The age count needs a reference instant; when Now and To are both zero, the reference is zero
  // and the count below stays 0.
  const base::Time reference = filter.Now.isZero() ? filter.To : filter.Now;

  for (const RunReceipt& r : receipts) {
    auto started = base::parseRFC3339(r.Timing.StartedAt);
    // The start is parsed before any filter applies, so an unparsable start fails the whole report
    // even for a receipt that would have been skipped; the first such receipt in the given order
    // is the one named.
    if (!started) return fail(wrapf(started.error(), "report: receipt {} has invalid start time", r.Run.ID));
    // Only starts strictly before From or strictly after To are skipped, so both bounds are
    // inclusive.
    if (!filter.From.isZero() && *started < filter.From) continue;
    if (!filter.To.isZero() && *started > filter.To) continue;
    // The match is exact and case-sensitive, and a receipt with no experiment is skipped whenever
    // a filter is set.
    if (!filter.Experiment.empty() && (!r.Experiment || r.Experiment->ExperimentID != filter.Experiment)) continue;

    report.ReceiptCount = addSaturating(report.ReceiptCount, 1);
    tallyAdd(t.phases, r.Outcome.Phase, 1);
    // An empty disposition (an open run) is left out of Terminal, although the receipt is still
    // counted in Lifecycle.
    if (!r.Outcome.TerminalDisposition.empty()) tallyAdd(t.dispositions, r.Outcome.TerminalDisposition, 1);

    for (const OperationSummary& s : r.OperationSummaries) {
      for (std::size_t i = 0; i < kReportedKinds.size(); ++i) {
        if (s.Kind != kReportedKinds[i]) continue;
        auto& total = t.operations[i];
        // The slot is created on the first summary of a kind, even one with all-zero figures, so
        // that kind still appears; e.g. run_command 2/2/40 plus 3/1/7 gives 5/3/47.
        if (!total) total = ReportOperationSummary{s.Kind, 0, 0, 0};
        total->Requested = addSaturating(total->Requested, s.Requested);
        total->Completed = addSaturating(total->Completed, s.Completed);
        total->TotalElapsedMS = addSaturating(total->TotalElapsedMS, s.TotalElapsedMS);
      }
    }
    // Rejections add each entry's own Count, while requirements and divergences add one per entry.
    for (const ResponseRejectionSummary& rej : r.ResponseRejections) tallyAdd(t.reasons, rej.Reason, rej.Count);
    for (const RequirementOutcome& req : r.Requirements) tallyAdd(t.requirements, req.Outcome, 1);
    report.DivergenceCount =
        addSaturating(report.DivergenceCount, static_cast<std::int64_t>(r.Divergences.size()));

    // Only the two version strings form the key, so receipts that differ in any other runtime
    // field share a group.
    if (r.Runtime) tallyAdd(t.runtimes, joinKey({r.Runtime->SupervisorVersion, r.Runtime->RequiredVersion}), 1);
    if (r.Skill.SourceDigest)
      tallyAdd(t.sources, joinKey({r.Skill.SourceDigest->Profile, r.Skill.SourceDigest->Value}), 1);
    if (r.Experiment)
      tallyAdd(t.experiments, joinKey({r.Experiment->ExperimentID, r.Experiment->VariantID, r.Experiment->Role}), 1);

    // The age must strictly exceed the threshold: with a reference of 10:00 and a threshold of 1h,
    // a start of 09:00 is not counted but 08:59:59 is; a start after the reference gives a
    // negative age and is never counted.
    if (filter.OpenAgeThreshold > base::Duration::zero() && isOpenPhase(r.Outcome.Phase) && !reference.isZero() &&
        reference - *started > filter.OpenAgeThreshold)
      report.OpenOlderThanThreshold = addSaturating(report.OpenOlderThanThreshold, 1);
  }

  report.Lifecycle = namedCounts(t.phases);
  report.Terminal = namedCounts(t.dispositions);
  report.ResponseRejections = namedCounts(t.reasons);
  report.Requirements = namedCounts(t.requirements);
  report.RuntimeGroups = namedCounts(t.runtimes);
  report.SourceGroups = namedCounts(t.sources);
  report.ExperimentGroups = namedCounts(t.experiments);
  // Iterating the fixed array yields the operations in kReportedKinds order; the totals are moved
  // because t is discarded afterwards.
  for (auto& op : t.operations)
    if (op) report.Operations.push_back(std::move(*op));
  return report;
}

// Only the parsed receipt of each entry is used, so both overloads give equal reports for the same
// receipts.
Result<LocalReport> BuildReport(const std::vector<LoadedReceipt>& receipts, ReportFilter filter) {
  std::vector<RunReceipt> plain;
  plain.reserve(receipts.size());
  for (const LoadedReceipt& l : receipts) plain.push_back(l.Receipt);
  return BuildReport(plain, std::move(filter));
}

// Stops at the first id that fails to load and returns that error unchanged; when the runs
// directory is missing, ListRuns yields no ids, and the result is empty.
Result<std::vector<RunReceipt>> LoadStoredReceipts(const Store& store) {
  auto ids = store.ListRuns();
  if (!ids) return fail(std::move(ids.error()));
  std::vector<RunReceipt> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto loaded = store.LoadRun(id);
    if (!loaded) return fail(std::move(loaded.error()));
    out.push_back(std::move(loaded->Receipt));
  }
  return out;
}

std::string FormatReportJSON(const LocalReport& report) { return json::encodeIndent(report) + "\n"; }

// An empty list gives an empty string, so a section with no entries prints no lines at all.
std::string FormatNamedCounts(std::string_view label, const std::vector<NamedCount>& counts) {
  std::string out;
  for (const NamedCount& c : counts) out += fmt::format("{} {}: {}\n", label, c.Name, c.Count);
  return out;
}

std::string FormatReportTable(const LocalReport& report, base::Duration openAgeThreshold) {
  std::string out = fmt::format("receipts: {}\n", report.ReceiptCount);
  out += FormatNamedCounts("lifecycle", report.Lifecycle);
  out += FormatNamedCounts("terminal", report.Terminal);
  for (const ReportOperationSummary& op : report.Operations) {
    // Filled by bytes to 12: kinds are ASCII.
    std::string kind = op.Kind;
    // Kinds shorter than 12 bytes are padded with spaces and longer ones are left as they are;
    // "ask_user" (8) gets 4 spaces, which with the format's own space gives 5 before "requested".
    if (kind.size() < 12) kind.append(12 - kind.size(), ' ');
    out += fmt::format("operation {} requested={} completed={} total_elapsed_ms={}\n", kind, op.Requested,
                       op.Completed, op.TotalElapsedMS);
  }
  out += FormatNamedCounts("response rejection", report.ResponseRejections);
  out += FormatNamedCounts("requirement", report.Requirements);
  out += fmt::format("divergences: {}\n", report.DivergenceCount);
  out += FormatNamedCounts("runtime group", report.RuntimeGroups);
  out += FormatNamedCounts("source group", report.SourceGroups);
  out += FormatNamedCounts("experiment group", report.ExperimentGroups);
  // The threshold is passed in because the report does not record it; when it is positive, a count
  // of 0 is still printed.
  if (openAgeThreshold > base::Duration::zero())
    out += fmt::format("open older than supplied threshold: {}\n", report.OpenOlderThanThreshold);
  return out;
}

}  // namespace zskill::receipt
