// Receipt materialisation: the run log projected into a sealed receipt, stored beside the runs directory.
#include "internal/engine/engine.h"
#include "internal/receipt/project.h"
#include "internal/receipt/store.h"
#include "internal/sys/lock.h"

namespace zskill::engine {

// Opens a snapshot of the run log and projects the snapshot's bytes together with its events into
// the canonical receipt. The receipt object and its encoded bytes are returned as a pair, so a
// caller stores exactly the bytes that were projected rather than encoding the receipt a second
// time.
Result<ReceiptBytes> Engine::project(const std::string& runID) const {
  auto snap = runlog::OpenSnapshot(RunsDir, runID);
  if (!snap) return fail(snap.error());
  auto r = receipt::ProjectCanonical(snap->bytes, snap->log.Events());
  if (!r) return fail(r.error());
  return ReceiptBytes{std::move(r->Receipt), std::move(r->Bytes)};
}

// Projects and stores in one step without taking the run lock itself, unlike MaterializeReceipt,
// which acquires it first; any projection or store failure is returned unchanged.
Status Engine::materialize(const std::string& runID) const {
  auto p = project(runID);
  if (!p) return fail(p.error());
  auto store = receipt::StoreForRunsDir(RunsDir);
  return store.Put(p->Receipt, p->Bytes);
}

Result<ReceiptBytes> Engine::Receipt(std::string_view runIDView) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  // The run lock is taken before the projection, so no other step can append between the snapshot
  // and the receipt built from it.
  auto lock = sys::FileLock::acquire(lockPath(runID));
  if (!lock) return fail(wrapf(lock.error(), "lock run {}", runID));
  return project(runID);
}

Result<ReceiptBytes> Engine::MaterializeReceipt(std::string_view runIDView) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  auto lock = sys::FileLock::acquire(lockPath(runID));
  if (!lock) return fail(wrapf(lock.error(), "lock run {}", runID));
  auto p = project(runID);
  if (!p) return fail(p.error());
  auto store = receipt::StoreForRunsDir(RunsDir);
  // A projection that succeeded is still reported as a failure when the store refuses it, and
  // nothing is returned to the caller.
  if (auto st = store.Put(p->Receipt, p->Bytes); !st) return fail(st.error());
  return p;
}

}  // namespace zskill::engine
