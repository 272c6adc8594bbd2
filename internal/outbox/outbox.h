// The delivery outbox: sealed receipts queued per sink, handed to an operator's sink command, with every attempt
// written ahead into an append-only journal.
//
// Layout under the root (`<skill>/.zelvo/outbox`), name being the receipt digest without "sha256:":
//   <sink>/pending/<name>.json    the receipt's canonical bytes as enqueued (create-once, 0600)
//   <sink>/attempts/<name>.jsonl  the attempt journal, one AttemptEvent per line (0600)
//   <sink>/accepted/<name>.json   {"receipt_digest":"sha256:<name>"} after a successful delivery (create-once, 0600)
//   <sink>/locks/<name>.lock      the flock file of this sink and receipt (0600)
// Directories are 0700. Nothing in the outbox is ever deleted or moved.
//
// The state of a sink and receipt is folded afresh from its journal whenever it is needed; a Manager keeps no
// open file, lock or cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/json/record.h"
#include "internal/protocol/digest.h"
#include "internal/receipt/model.h"

namespace zskill::outbox {

// Attempt types.
inline constexpr std::string_view kDeliveryStarted = "delivery_started";
inline constexpr std::string_view kDeliveryAccepted = "delivery_accepted";
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
inline constexpr std::string_view kRetryRequested = "retry_requested";

// Failure codes of "delivery_failed".
inline constexpr std::string_view kCodeProcessFailed = "process_failed";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeNonzeroExit = "nonzero_exit";
inline constexpr std::string_view kCodeInvalidPendingReceipt = "invalid_pending_receipt";

// States of a sink and receipt.
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateDeliveryUnknown = "delivery_unknown";
inline constexpr std::string_view kStateAccepted = "accepted";

// The time limit of one delivery when none (zero or less) is given.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::minutes(5);

// One journal record.
struct AttemptEvent {
  std::int64_t Sequence = 0;
  std::string At;
  std::string Type;
  std::string Code;
  std::optional<std::int64_t> ExitCode;
  std::string DiagnosticDigest;

  static const json::Fields<AttemptEvent>& jsonFields();
};

// The state of one sink and receipt (printed, never stored).
struct EntryStatus {
  std::string SinkID;
  std::string ReceiptDigest;
  std::string State;
  std::int64_t Attempts = 0;
  std::string LastCode;

  bool operator==(const EntryStatus&) const = default;
};

// What an operation may wait for. A default Context never ends on its own.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The entries of one Deliver call and the joined errors of its failed receipts (one message per line). The
// entries come back whether or not the error is set.
struct DeliverResult {
  std::vector<EntryStatus> entries;
  zskill::Status error;
};

// The running hash and byte count of one output stream of a sink run.
struct digestWriter {
  protocol::Sha256 h;
  std::int64_t n = 0;

  // Feeds the bytes to the hash; every byte is taken.
  std::size_t Write(std::string_view bytes);
};

class Manager {
 public:
  // The outbox root: the parent of runsDir joined with "outbox".
  std::string root;
  // The clock of attempt timestamps.
  std::function<base::Time()> now;

  // --- Public operations.

  // Queues the receipt (with its canonical bytes) for the sink: the pending copy is written once; queueing a
  // receipt again changes nothing.
  zskill::Status Enqueue(std::string_view sinkID, const receipt::RunReceipt* r, std::string_view bytes) const;
  zskill::Status Enqueue(std::string_view sinkID, const receipt::RunReceipt& r, std::string_view bytes) const {
    return Enqueue(sinkID, &r, bytes);
  }

  // Hands every "pending" receipt of the sink, in ascending digest order, to the sink command (argv), each under
  // its own time limit (kDefaultTimeout when timeout <= 0), bounded also by ctx's deadline.
  DeliverResult Deliver(const Context& ctx, std::string_view sinkID, const std::vector<std::string>& command,
                        std::chrono::nanoseconds timeout) const;

  // Makes a failed, uncertain or pending delivery eligible again ("retry_requested"). The digest may carry the
  // "sha256:" prefix or not.
  zskill::Status Retry(std::string_view sinkID, std::string_view digest) const;

  // Every queued receipt of the sink (of every sink when sinkFilter is empty), sorted by sink id, then digest.
  Result<std::vector<EntryStatus>> Status(std::string_view sinkFilter) const;

  // --- Building blocks of the operations above. Sink ids are not checked here.

  // Refuses, naming the link, when dir (root or a directory under it) is reached through a symbolic link that
  // leads out of the directory holding the outbox's state directory (the skill directory of <skill>/.zelvo/outbox).
  // Checked before a directory is created, re-moded, written into or read; files are never opened through a final
  // link.
  zskill::Status checkDir(const std::string& dir) const;

  Result<std::string> pendingPath(std::string_view sinkID, std::string_view digest) const;
  Result<std::string> attemptPath(std::string_view sinkID, std::string_view digest) const;
  Result<std::string> acceptedPath(std::string_view sinkID, std::string_view digest) const;
  Result<std::string> lockPath(std::string_view sinkID, std::string_view digest) const;

  // The complete records of the journal (a torn last line is ignored; a missing journal has none).
  Result<std::vector<AttemptEvent>> readAttempts(std::string_view sinkID, std::string_view digest) const;
  // Numbers, stamps and appends one record durably. The caller holds the lock of this sink and receipt.
  Result<AttemptEvent> appendAttempt(std::string_view sinkID, std::string_view digest, AttemptEvent record) const;
  // The journal folded into a state. On an error the starting entry ("pending", 0 attempts) comes with it.
  std::pair<EntryStatus, zskill::Status> statusOne(std::string_view sinkID, std::string_view digest) const;
  // "sha256:<name>" of every pending copy of the sink whose stem has 64 characters, in ascending byte order.
  Result<std::vector<std::string>> pendingDigests(std::string_view sinkID) const;
  // Writes the accepted marker once.
  zskill::Status ensureAcceptedMarker(std::string_view sinkID, std::string_view digest) const;
  // One receipt of Deliver, under the lock of this sink and receipt.
  std::pair<EntryStatus, zskill::Status> deliverOne(const Context& ctx, std::string_view sinkID,
                                                    std::string_view digest, const std::vector<std::string>& command,
                                                    std::chrono::nanoseconds timeout) const;
};

// The Manager of the outbox beside runsDir (an absolute path), with the system clock.
Manager New(std::string_view runsDir);

// --- Free building blocks.

zskill::Status validateSinkID(std::string_view sinkID);
// The file-name stem of a digest: one leading "sha256:" removed, then exactly 64 hexadecimal digits (case kept).
Result<std::string> digestName(std::string_view digest);
// Create-once write (directory made first): same bytes succeed, other bytes are a collision.
zskill::Status writeImmutable(const std::string& path, std::string_view data);
zskill::Status secureMkdirAll(const std::string& dir);
zskill::Status syncDir(const std::string& dir);
zskill::Status validateAttempt(const AttemptEvent& e);
// Cuts a journal back to its last line feed (to nothing when it has none).
zskill::Status repairTrailingPartial(const std::string& path);
// Checks a pending copy against its digest before it reaches a sink.
zskill::Status verifyReceipt(std::string_view bytes, std::string_view digest);
std::string digestBytes(std::string_view bytes);
// The diagnostic digest of a sink run's two output streams; empty when neither received a byte.
std::string diagnosticDigest(digestWriter& stdoutW, digestWriter& stderrW);

}  // namespace zskill::outbox
