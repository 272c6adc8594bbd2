#include "cmd/zskill/usage.h"

namespace zskill::cmd {

// Printed unchanged: command lines begin with two spaces, descriptions start at column 46, continuation lines
// begin with nine spaces.
const std::string_view kUsage = R"USAGE(zskill — run and resume skill workflows

Usage:
  zskill helper install                      install the optional Zelvo developer helper
         [--language typescript|python|go|rust] [--agent cursor,codex,...|auto]
         [--root repo] [--dry-run] [--yes]
  zskill bootstrap                           compatibility alias for helper install
  zskill init <dir>                          scaffold a skill workflow (or wrap an existing prose skill)
         [--language typescript|python|go|rust] [--description text]
  zskill register <skill-dir>                expose one skill workflow to coding agents
         [--agent cursor,codex,...|auto] [--root repo]
  zskill register-all <skills-dir>           expose every immediate skill workflow
         [--agent cursor,codex,...|auto] [--root repo] [--dry-run] [--prune]
  zskill agents                              list supported coding agents and paths
  zskill doctor <skill-dir>                  check package, skill workflow, and adapters
         [--agent cursor,codex,...|auto] [--root repo] [--test]
  zskill run <skill-dir> [--input file]      start a run; prints the first operation envelope
         [--experiment file]
  zskill resume <run-id> --response file     feed a response; prints the next operation
         [--skill dir] [--accept-new-digest]
  zskill respond <run-id> --value text       answer the pending question directly
         [--result-json json|-] [--skill dir]
  zskill inspect <run-id> [--skill dir]      print the run's event log
  zskill receipt <run-id> [--skill dir]      derive and print a portable receipt
  zskill receipt materialize <run-id>|--all  durably store local receipt objects
         [--skill dir]
  zskill outbox enqueue <run-id>|--all-terminal --sink id [--skill dir]
  zskill outbox deliver --sink id [--skill dir] -- <argv...>
  zskill outbox status [--sink id] [--skill dir]
  zskill outbox retry <digest>|--failed|--unknown --sink id [--skill dir]
  zskill report <skill-dir> [--from time] [--to time] [--experiment id]
         [--open-age-threshold duration] [--format table|json]
  zskill prune <skill-dir> --older-than 720h remove old terminal runs
         [--keep-last n] [--dry-run]
  zskill replay <run-id> [--skill dir]       re-derive the run from its log; verify determinism
  zskill test <skill-dir> [--keep-run]       run the skill against fixtures/responses.json
  zskill version                             print the runtime version and target
)USAGE";

}  // namespace zskill::cmd
