// The receipt store beside a skill's runs: every distinct sealed receipt once, as an immutable object named by its
// digest, and per run one reference naming the latest receipt stored for it.
//
//   <Root>/objects/sha256/<hh>/<hex>.json   canonical bytes, created once (hard link of a fsynced temporary file)
//   <Root>/runs/<run id>.ref                 the digest text and one newline, replaced by rename
//
// Directories are 0700 and files 0600. Every directory of the store resolves inside the directory that holds the
// state directory (the skill directory): one reached through a symbolic link that leads out is refused, naming the
// link, before anything is created, re-moded, written or read, and no file is opened through a final link.
// The store takes no lock: objects are content-addressed and created once, and a reference is replaced
// atomically, so concurrent writers and lock-free readers never see partial files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/receipt/model.h"

namespace zskill::receipt {

struct LoadedReceipt {
  RunReceipt Receipt;
  std::string Bytes;  // the object file's bytes, exactly the receipt's canonical form
};

struct Store {
  std::string Root;

  // Stores a sealed receipt whose canonical bytes are given: validated and verified first, then the object is
  // created once and the run's reference replaced.
  Status Put(const RunReceipt* r, std::string_view bytes) const;
  Status Put(const RunReceipt& r, std::string_view bytes) const { return Put(&r, bytes); }

  // The receipt the run's reference names.
  Result<LoadedReceipt> LoadRun(std::string_view runID) const;

  // The object of a digest, strictly decoded and verified against its own bytes.
  Result<LoadedReceipt> LoadDigest(std::string_view digestText) const;

  // The ids of the runs that have a reference, in ascending byte order; none when the store has no runs directory.
  Result<std::vector<std::string>> ListRuns() const;

  std::string objectPath(std::string_view digestText) const;
  std::string refPath(std::string_view runID) const;
};

// The store of a runs directory: the directory "receipts" beside it. Nothing is created.
Store StoreForRunsDir(std::string_view runsDir);

// The checks of LoadDigest on bytes already read: strict decoding, nothing after the value, the object's own
// digest equal to digestText, and verification of the bytes as the receipt's canonical form.
Result<RunReceipt> decodeObject(std::string_view bytes, std::string_view digestText);

// After a JSON value that ended at pos: only white space may follow. A second value fails with
// "receipt store: trailing content: multiple JSON values", anything else with the reader's message after the colon.
Status expectEOF(std::string_view text, std::size_t pos);

}  // namespace zskill::receipt
