// The verbs that drive a run: run, resume, respond, inspect and replay.
#pragma once

#include <string>
#include <string_view>

#include "cmd/zskill/verbs.h"

namespace zskill::cmd {

Status cmdRun(const Args& args, IO& io);
Status cmdResume(const Args& args, IO& io);
Status cmdRespond(const Args& args, IO& io);
Status cmdInspect(const Args& args, IO& io);
Status cmdReplay(const Args& args, IO& io);

// The data column of inspect: the text unchanged up to 140 bytes, else its first 140 bytes and "…".
std::string compact(std::string_view data);

// Pads text with blanks to width characters (UTF-8 code points); a longer text stays whole.
std::string padRight(std::string_view text, std::size_t width);

}  // namespace zskill::cmd
