/*
 * Holds the table that maps a verb word to its handler, and the lookup main uses to dispatch on
 * the first argument.
 */
#include "cmd/zskill/verbs.h"

#include "cmd/zskill/fixture_test_runner.h"
#include "cmd/zskill/run_verbs.h"
#include "cmd/zskill/store_verbs.h"

namespace zskill::cmd {

const std::vector<Verb>& verbTable() {
  // A function-local static, so the table is built once on first use and the pointers findVerb
  // returns stay valid for the rest of the process.
  static const std::vector<Verb> table = {
      {"helper", cmdHelper},
      {"bootstrap", cmdBootstrap},
      {"run", cmdRun},
      {"resume", cmdResume},
      {"respond", cmdRespond},
      {"inspect", cmdInspect},
      {"replay", cmdReplay},
      {"test", cmdTest},
      {"receipt", cmdReceipt},
      {"outbox", cmdOutbox},
      {"report", cmdReport},
      {"prune", cmdPrune},
      {"agents", cmdAgents},
      {"doctor", cmdDoctor},
      {"register", cmdRegister},
      {"register-all", cmdRegisterAll},
      {"init", cmdInit},
  };
  return table;
}

// Linear search with whole-word comparison, so "register" does not match "register-all"; an
// unknown word gives nullptr.
const Verb* findVerb(std::string_view word) {
  for (const Verb& v : verbTable())
    if (v.word == word) return &v;
  return nullptr;
}

}  // namespace zskill::cmd
