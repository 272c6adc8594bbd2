// The cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace zskill::sys {

// n bytes from the kernel's secure random source (getrandom). Error: "read secure random source: <reason>".
Result<std::string> randomBytes(std::size_t n);

// n secure random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(std::size_t n);

}  // namespace zskill::sys
