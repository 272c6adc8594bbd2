// The local report: a summary of sealed run receipts (lifecycle phases, outcomes, operation totals, rejections,
// requirements, divergences, and groups by runtime versions, skill source and experiment arm), selected by start
// time and experiment, with a count of open runs older than an age limit.
//
// BuildReport reads nothing from disk and writes nothing; the receipts come from the receipt store, which has
// verified each one when it was loaded. The two printed forms (indented JSON and the plain-text table) are
// produced here as text for the report verb to write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/json/record.h"
#include "internal/receipt/model.h"
#include "internal/receipt/store.h"

namespace zskill::receipt {

// Separator of the parts of a grouping key; nothing in the parts is escaped.
inline constexpr std::string_view kGroupSeparator = "|";

struct NamedCount {
  std::string Name;
  std::int64_t Count = 0;

  bool operator==(const NamedCount&) const = default;

  static const json::Fields<NamedCount>& jsonFields() {
    static const json::Fields<NamedCount> f{json::field("name", &NamedCount::Name),
                                            json::field("count", &NamedCount::Count)};
    return f;
  }
};

// Operation totals of one kind over the selected receipts.
struct ReportOperationSummary {
  std::string Kind;
  std::int64_t Requested = 0;
  std::int64_t Completed = 0;
  std::int64_t TotalElapsedMS = 0;

  bool operator==(const ReportOperationSummary&) const = default;

  static const json::Fields<ReportOperationSummary>& jsonFields() {
    static const json::Fields<ReportOperationSummary> f{
        json::field("kind", &ReportOperationSummary::Kind),
        json::field("requested", &ReportOperationSummary::Requested),
        json::field("completed", &ReportOperationSummary::Completed),
        json::field("total_elapsed_ms", &ReportOperationSummary::TotalElapsedMS)};
    return f;
  }
};

struct LocalReport {
  std::int64_t ReceiptCount = 0;
  std::vector<NamedCount> Lifecycle;                  // per outcome phase
  std::vector<NamedCount> Terminal;                   // per non-empty terminal disposition
  std::vector<ReportOperationSummary> Operations;     // ask_user, agent_task, run_command, those present
  std::vector<NamedCount> ResponseRejections;         // rejected responses per reason
  std::vector<NamedCount> Requirements;               // requirement entries per outcome
  std::int64_t DivergenceCount = 0;
  std::vector<NamedCount> RuntimeGroups;              // "<supervisor version>|<required version>"
  std::vector<NamedCount> SourceGroups;               // "<profile>|<value>"
  std::vector<NamedCount> ExperimentGroups;           // "<experiment id>|<variant id>|<role>"
  std::int64_t OpenOlderThanThreshold = 0;            // left out of JSON when 0

  bool operator==(const LocalReport&) const = default;

  static const json::Fields<LocalReport>& jsonFields() {
    static const json::Fields<LocalReport> f{
        json::field("receipt_count", &LocalReport::ReceiptCount),
        json::field("lifecycle", &LocalReport::Lifecycle),
        json::field("terminal", &LocalReport::Terminal),
        json::field("operations", &LocalReport::Operations),
        json::field("response_rejections", &LocalReport::ResponseRejections),
        json::field("requirements", &LocalReport::Requirements),
        json::field("divergence_count", &LocalReport::DivergenceCount),
        json::field("runtime_groups", &LocalReport::RuntimeGroups),
        json::field("source_groups", &LocalReport::SourceGroups),
        json::field("experiment_groups", &LocalReport::ExperimentGroups),
        json::field("open_older_than_threshold", &LocalReport::OpenOlderThanThreshold, json::Omit::Empty)};
    return f;
  }
};

// Which receipts a report selects, and the age limit of open runs. Zero times mean "no bound" / "not given".
struct ReportFilter {
  base::Time From;                          // earliest start selected, inclusive
  base::Time To;                            // latest start selected, inclusive
  base::Duration OpenAgeThreshold{0};       // open runs older than this are counted; 0 or less: no count
  base::Time Now;                           // reference time of the age count; To when zero
  std::string Experiment;                   // when set, only receipts of exactly this experiment id
};

// Summarises the receipts the filter selects. The receipts are not validated again. The only failure is a start
// time that does not parse, "report: receipt <run id> has invalid start time: <cause>", which aborts the whole
// report whether or not that receipt would have been selected (the first such receipt in the given order).
Result<LocalReport> BuildReport(const std::vector<RunReceipt>& receipts, ReportFilter filter);
Result<LocalReport> BuildReport(const std::vector<LoadedReceipt>& receipts, ReportFilter filter);

// The entries of a tally as a list sorted by name in ascending byte order.
std::vector<NamedCount> namedCounts(const std::map<std::string, std::int64_t>& tally);

// Every run's receipt in the store, in the order of Store::ListRuns; the first failure is returned unchanged.
// A store that does not exist yet holds no receipts.
Result<std::vector<RunReceipt>> LoadStoredReceipts(const Store& store);

// The JSON form: indented by two spaces, followed by one line feed.
std::string FormatReportJSON(const LocalReport& report);

// One line "<label> <name>: <count>" per entry, in list order.
std::string FormatNamedCounts(std::string_view label, const std::vector<NamedCount>& counts);

// The table form. The open-age line is printed only when the threshold the report was built with is greater than
// zero (then also when its count is 0).
std::string FormatReportTable(const LocalReport& report, base::Duration openAgeThreshold);

}  // namespace zskill::receipt
