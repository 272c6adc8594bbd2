// Verb handlers of zskill and the table that dispatches to them.
//
// A handler takes the arguments after the verb and the streams it may use, and returns an error or none; it never
// ends the process. To add a verb, declare its handler here and add its row to the table in verbs.cc.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zskill::cmd {

// The streams of one invocation.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Args = std::vector<std::string>;
using Handler = Status (*)(const Args& args, IO& io);

struct Verb {
  std::string_view word;
  Handler handler;
};

// The verbs with handlers, looked up by the whole first argument (exact, case-sensitive).
const std::vector<Verb>& verbTable();
const Verb* findVerb(std::string_view word);

// helper: its one sub-verb "install" runs the bootstrap verb.
Status cmdHelper(const Args& args, IO& io);

// helper install and bootstrap: installs the workflow builder (bootstrap.cc).
Status cmdBootstrap(const Args& args, IO& io);

// Coding-agent integration: agents, doctor, register, register-all.
Status cmdAgents(const Args& args, IO& io);
Status cmdDoctor(const Args& args, IO& io);
Status cmdRegister(const Args& args, IO& io);
Status cmdRegisterAll(const Args& args, IO& io);

// init: scaffolds a skill workflow (scaffold.cc).
Status cmdInit(const Args& args, IO& io);

}  // namespace zskill::cmd
