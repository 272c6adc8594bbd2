// The projection of a run log into its sealed receipt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/receipt/model.h"
#include "internal/runlog/log.h"

namespace zskill::receipt {

// Folds the complete run log (its exact file bytes and the events parsed from them) into a sealed receipt.
// A log that breaks the order rules of run logs has no receipt: the first offending event is reported. The result
// depends on the two inputs alone, so projecting the same log twice gives the same receipt and digest.
Result<RunReceipt> Project(std::string_view logBytes, const std::vector<runlog::Event>& events);

// A projected receipt and its canonical bytes.
struct Projected {
  RunReceipt Receipt;
  std::string Bytes;
};

// As Project, also giving the canonical bytes of the sealed receipt (see SealCanonical).
Result<Projected> ProjectCanonical(std::string_view logBytes, const std::vector<runlog::Event>& events);

}  // namespace zskill::receipt
