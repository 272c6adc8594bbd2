// Checking an answer's result against the output schema of its request.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace zskill::protocol {

// None when the result satisfies the schema or the schema is empty; otherwise one of
// "output schema is not valid JSON: ...", "output schema does not compile: ...", "result is not valid JSON: ..."
// and "schema-invalid result: ...". Every call compiles the schema afresh; nothing is kept between calls.
Status ValidateResult(std::string_view schema, std::string_view result);

}  // namespace zskill::protocol
