// The usage text of zskill.
#pragma once

#include <string_view>

namespace zskill::cmd {

extern const std::string_view kUsage;

}  // namespace zskill::cmd
