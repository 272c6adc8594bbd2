// Outbox operations: enqueue, delivery through a sink command, retry and status.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/base/path.h"
#include "internal/outbox/outbox.h"
#include "internal/sys/file.h"
#include "internal/sys/lock.h"
#include "internal/sys/process.h"
#include "internal/sys/publish.h"

namespace zskill::outbox {
namespace {

// Takes the lock of one sink and receipt: the lock path, its directory, then the flock.
Result<sys::FileLock> lockEntry(const Manager& m, std::string_view sinkID, std::string_view digest) {
  // The lock file's directory is checked and created before the lock is taken.
  auto path = m.lockPath(sinkID, digest);
  if (!path) return fail(path.error());
  if (auto st = m.checkDir(base::dirName(*path)); !st) return fail(st.error());
  if (auto st = secureMkdirAll(base::dirName(*path)); !st) return fail(st.error());
  return sys::FileLock::acquire(*path);
}

// own, then more (when set), as one error.
Error joined(Error own, const zskill::Status& more) {
  // A successful more adds nothing, so own is returned alone.
  if (more) return own;
  return Error::join({std::move(own), more.error()});
}

// One output stream of a sink, read to its end by its own thread and fed to a digestWriter.
class StreamDigest {
 public:
  // Closes the write end first so the reader thread can reach end of file. Joining while this copy
  // was still open would block forever.
  ~StreamDigest() {
    closeWrite();
    if (reader_.joinable()) reader_.join();
    if (r_ >= 0) ::close(r_);
  }
  zskill::Status open() {
    int fds[2];
    // O_CLOEXEC keeps the descriptors out of programs started by other exec calls.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys::pathError("pipe", "", errno));
    r_ = fds[0];
    w_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      while (true) {
        // Reads until every write end is closed. An EINTR read is retried, and any other error is
        // kept for finish to report.
        ssize_t n = ::read(r_, buf, sizeof buf);
        if (n > 0) {
          w.Write(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n == 0) {
          break;
        } else if (errno != EINTR) {
          readErrno_ = errno;
          break;
        }
      }
    });
    return {};
  }
  int writeFd() const { return w_; }
  void closeWrite() {
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }
  // Waits until every holder of the write end has closed it.
  zskill::Status finish() {
    closeWrite();
    if (reader_.joinable()) reader_.join();
    if (readErrno_ != 0) return failf("read sink output: {}", sys::errnoText(readErrno_));
    return {};
  }

  digestWriter w;

 private:
  int r_ = -1, w_ = -1;
  int readErrno_ = 0;
  std::thread reader_;
};

struct SinkRun {
  // Not ok for a non-zero exit, a signal, a failure to run, or output that could not be read after
  // a zero exit.
  zskill::Status status;   // ok for exit status 0
  bool started = false;    // the process ran and ended with a status
  bool signaled = false;
  int exitCode = -1;
  std::string diagnostic;  // the diagnostic digest, empty when the sink wrote nothing
};

SinkRun runSink(const std::vector<std::string>& command, std::string_view digest, std::string_view sinkID,
                const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
  SinkRun out;
  StreamDigest outStream, errStream;
  if (auto st = outStream.open(); !st) {
    out.status = st;
    return out;
  }
  if (auto st = errStream.open(); !st) {
    out.status = st;
    return out;
  }
  sys::ProcessSpec proc;
  proc.argv = command;
  // The sink learns the receipt digest and sink ID through its environment; the receipt bytes
  // arrive on its standard input.
  proc.env = {{"ZELVO_RECEIPT_DIGEST", std::string(digest)}, {"ZELVO_SINK_ID", std::string(sinkID)}};
  proc.stdinData = bytes;
  proc.stdoutMode = sys::Output::PassThrough;
  proc.stdoutFd = outStream.writeFd();
  proc.stderrMode = sys::Output::PassThrough;
  proc.stderrFd = errStream.writeFd();
  proc.deadline = deadline;
  auto res = sys::run(proc);
  // Both streams are finished before the digest is computed, because their reader threads write
  // into w. This happens even when sys::run failed, so the threads are joined on every path.
  auto outDone = outStream.finish();
  auto errDone = errStream.finish();
  out.diagnostic = diagnosticDigest(outStream.w, errStream.w);
  if (!res) {
    out.status = fail(res.error());
    return out;
  }
  out.status = res->status;
  if (!res->status) {
    const Error& e = res->status.error();
    // Only a non-zero exit or a signal counts as started. Any other error leaves started false,
    // and deliverOne records it as a process failure.
    if (e.is(ErrorKind::ExitStatus)) {
      out.started = true;
      out.exitCode = res->exitCode;
    } else if (e.is(ErrorKind::Signaled)) {
      out.started = true;
      out.signaled = true;
    }
    return out;
  }
  // Exit status 0, but the output could not be read to its end.
  if (!outDone) out.status = outDone;
  else if (!errDone) out.status = errDone;
  return out;
}

}  // namespace

zskill::Status Manager::Enqueue(std::string_view sinkID, const receipt::RunReceipt* r, std::string_view bytes) const {
  // The receipt must validate and bytes must be its canonical form before anything is written.
  // writeImmutable then stores it under its digest as the pending entry.
  if (auto st = validateSinkID(sinkID); !st) return st;
  if (!r || r->ReceiptDigest.empty()) return failf("outbox: incomplete receipt");
  if (auto st = r->Validate(); !st) return st;
  if (auto st = receipt::VerifyCanonical(r, bytes); !st) return st;
  auto path = pendingPath(sinkID, r->ReceiptDigest);
  if (!path) return fail(path.error());
  if (auto st = checkDir(base::dirName(*path)); !st) return st;
  return writeImmutable(*path, bytes);
}

DeliverResult Manager::Deliver(const Context& ctx, std::string_view sinkID, const std::vector<std::string>& command,
                               std::chrono::nanoseconds timeout) const {
  DeliverResult result;
  if (auto st = validateSinkID(sinkID); !st) {
    result.error = st;
    return result;
  }
  if (command.empty()) {
    result.error = failf("outbox: sink command is empty");
    return result;
  }
  // A zero or negative timeout means the default.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  auto digests = pendingDigests(sinkID);
  if (!digests) {
    result.error = fail(digests.error());
    return result;
  }
  std::vector<Error> errors;
  // One failing receipt does not stop the others. Every entry is listed, and all errors are joined
  // into the result.
  for (const auto& digest : *digests) {
    auto [entry, st] = deliverOne(ctx, sinkID, digest, command, timeout);
    result.entries.push_back(std::move(entry));
    if (!st) errors.push_back(st.error());
  }
  result.error = joinStatus(std::move(errors));
  return result;
}

std::pair<EntryStatus, zskill::Status> Manager::deliverOne(const Context& ctx, std::string_view sinkID,
                                                           std::string_view digest,
                                                           const std::vector<std::string>& command,
                                                           std::chrono::nanoseconds timeout) const {
  // The lock serializes deliverOne and Retry on the same sink and receipt, so the state read next
  // cannot change during the attempt.
  auto lock = lockEntry(*this, sinkID, digest);
  if (!lock) return {EntryStatus{}, fail(lock.error())};

  auto [current, st] = statusOne(sinkID, digest);
  if (!st) return {EntryStatus{}, st};
  // The entry after the last journal write; its error follows the operation's own.
  auto readBack = [&](std::optional<Error> own) -> std::pair<EntryStatus, zskill::Status> {
    auto [entry, rst] = statusOne(sinkID, digest);
    if (!own) return {entry, rst};
    return {entry, fail(joined(std::move(*own), rst))};
  };

  // An accepted entry is not delivered again; only its accepted marker is ensured. Failed and
  // unknown entries are left as they are.
  if (current.State == kStateAccepted) return {current, ensureAcceptedMarker(sinkID, digest)};
  if (current.State == kStateFailed || current.State == kStateDeliveryUnknown) return {current, {}};

  auto pendingFile = pendingPath(sinkID, digest);
  if (!pendingFile) return {current, fail(pendingFile.error())};
  auto bytes = sys::readFileNoFollow(*pendingFile);
  if (!bytes) return {current, fail(bytes.error())};

  // Pending bytes that no longer match the digest are recorded as a failed delivery with a code of
  // their own, and the sink is never run for them.
  if (auto vst = verifyReceipt(*bytes, digest); !vst) {
    AttemptEvent failed;
    failed.Type = kDeliveryFailed;
    failed.Code = kCodeInvalidPendingReceipt;
    auto appended = appendAttempt(sinkID, digest, failed);
    if (!appended) return {current, fail(Error::join({vst.error(), appended.error()}))};
    return readBack(vst.error());
  }

  AttemptEvent started;
  started.Type = kDeliveryStarted;
  // The start is journaled before the sink runs; if this write fails, the sink is not run.
  if (auto a = appendAttempt(sinkID, digest, started); !a) return {current, fail(a.error())};

  auto limit = std::chrono::steady_clock::now() + timeout;
  // The sink gets the earlier of the per-entry timeout and the caller's deadline.
  if (ctx.deadline && *ctx.deadline < limit) limit = *ctx.deadline;
  SinkRun run = runSink(command, digest, sinkID, *bytes, limit);

  if (run.status) {
    AttemptEvent accepted;
    accepted.Type = kDeliveryAccepted;
    if (auto a = appendAttempt(sinkID, digest, accepted); !a) return readBack(a.error());
    if (auto mst = ensureAcceptedMarker(sinkID, digest); !mst) return readBack(mst.error());
    return readBack(std::nullopt);
  }

  AttemptEvent failed;
  failed.Type = kDeliveryFailed;
  // Reaching the limit is checked first, so a sink stopped at the deadline is recorded as a
  // timeout even though it started. A signal is recorded as exit code -1.
  if (std::chrono::steady_clock::now() >= limit) {
    failed.Code = kCodeTimeout;
  } else if (run.started) {
    failed.Code = kCodeNonzeroExit;
    failed.ExitCode = run.signaled ? -1 : run.exitCode;
  } else {
    failed.Code = kCodeProcessFailed;
  }
  failed.DiagnosticDigest = run.diagnostic;
  // When the failure cannot be journaled, the entry read before the attempt is returned with both
  // errors.
  if (auto a = appendAttempt(sinkID, digest, failed); !a)
    return {current, fail(Error::join({run.status.error(), a.error()}))};
  return readBack(Error(fmt::format("deliver {}: {}", digest, failed.Code)));
}

zskill::Status Manager::Retry(std::string_view sinkID, std::string_view digest) const {
  if (auto st = validateSinkID(sinkID); !st) return st;
  auto lock = lockEntry(*this, sinkID, digest);
  if (!lock) return fail(lock.error());
  auto [current, st] = statusOne(sinkID, digest);
  if (!st) return st;
  // An accepted receipt cannot be retried. Other states, including failed and unknown, get a
  // retry-requested event under the entry lock.
  if (current.State == kStateAccepted) return failf("outbox: receipt {} is already accepted", digest);
  AttemptEvent retry;
  retry.Type = kRetryRequested;
  if (auto a = appendAttempt(sinkID, digest, retry); !a) return fail(a.error());
  return {};
}

}  // namespace zskill::outbox
