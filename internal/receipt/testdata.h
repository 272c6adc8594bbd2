// Shared fixtures of the receipt tests.
#pragma once

#include <string>

#include "internal/receipt/model.h"

namespace zskill::receipt::testdata {

// Builds text in the digest form that validDigest accepts whenever c is a hex digit; tests pass a
// non-hex letter to build an invalid digest.
inline std::string hexDigest(char c) { return "sha256:" + std::string(64, c); }

// A valid, unsealed terminal receipt touching every member.
inline RunReceipt fullReceipt() {
  RunReceipt r;
  r.Schema = std::string(kSchema);
  r.Kind = std::string(kKind);
  // The journal and run ids are equal, as Validate requires.
  r.Journal = {"run-1", 9, hexDigest('a')};
  r.Run = {"run-1", hexDigest('b')};
  r.Skill.Name = "demo";
  r.Skill.Version = "1.0.0";
  r.Skill.BindingDigest = hexDigest('c');
  r.Skill.SourceDigest = ProfileDigest{"zelvo.skill-source.v1", hexDigest('c')};
  // A compatibility flag needs both versions present, so both are filled.
  r.Runtime = RuntimeIdentity{"0.6.0", "0.6.0", true};
  r.Timing.StartedAt = "2026-08-20T08:43:57Z";
  r.Timing.LastObservedAt = "2026-08-20T08:44:00.5Z";
  r.Timing.EndedAt = "2026-08-20T08:44:00.5Z";
  r.Timing.ElapsedMS = 3500;
  OperationObservation op;
  op.Sequence = 1;
  op.Kind = "ask_user";
  op.OperationKeyDigest = hexDigest('d');
  op.RequestedAt = "2026-08-20T08:43:58Z";
  op.CompletedAt = "2026-08-20T08:43:59Z";
  op.ElapsedMS = 1000;
  op.ResultDigest = hexDigest('e');
  r.Operations.push_back(op);
  // The members are kind, requested, completed and total elapsed; one requested and one completed
  // matches the single operation.
  r.OperationSummaries.push_back({"ask_user", 1, 1, 1000});
  // The outcome is terminal, so Timing.EndedAt is set and the failure code stays empty.
  r.Outcome = {std::string(kPhaseTerminal), "completed", "completed", hexDigest('f'), ""};
  r.Requirements.push_back({"passed", hexDigest('1'), ""});
  r.ResponseRejections.push_back({"stale-response", 2});
  r.Divergences.push_back({1, hexDigest('2'), hexDigest('3')});
  r.Experiment = ExperimentContext{"exp-1", "", "v1", "candidate", "", ""};
  return r;
}

}  // namespace zskill::receipt::testdata
