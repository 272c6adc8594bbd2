// The verbs around stored receipts: receipt (and receipt materialize), the outbox sub-verbs, report and prune.
#pragma once

#include <string_view>

#include "cmd/zskill/verbs.h"
#include "internal/base/time.h"

namespace zskill::cmd {

// receipt <run-id>: the run's receipt in canonical form; "receipt materialize ..." goes on to cmdReceiptMaterialize.
Status cmdReceipt(const Args& args, IO& io);
Status cmdReceiptMaterialize(const Args& args, IO& io);

// outbox enqueue|deliver|status|retry.
Status cmdOutbox(const Args& args, IO& io);
Status cmdOutboxEnqueue(const Args& args, IO& io);
Status cmdOutboxDeliver(const Args& args, IO& io);
Status cmdOutboxStatus(const Args& args, IO& io);
Status cmdOutboxRetry(const Args& args, IO& io);

// report <skill-dir>: a summary of the stored receipts; prune <skill-dir>: deletes old terminal runs.
Status cmdReport(const Args& args, IO& io);
Status cmdPrune(const Args& args, IO& io);

// A report bound: the empty text is the zero time (no bound); anything else an RFC 3339 date-time.
Result<base::Time> parseReportTime(std::string_view text);

}  // namespace zskill::cmd
