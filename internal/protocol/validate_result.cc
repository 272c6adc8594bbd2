/*
 * Parses the schema, registers it as the resource schema.json, compiles it, then parses and
 * validates the result. An empty schema skips every step, and each later stage wraps its error
 * under its own prefix.
 */
#include "internal/protocol/validate_result.h"

#include "internal/json/value.h"
#include "internal/jsonschema/schema.h"

namespace zskill::protocol {

Status ValidateResult(std::string_view schema, std::string_view result) {
  if (schema.empty()) return {};
  auto doc = json::parse(schema);
  if (!doc) return fail(wrapf(doc.error(), "output schema is not valid JSON"));
  // References resolve only to local files; the document itself is the file schema.json in the current directory.
  jsonschema::CompileOptions options;
  options.loader = jsonschema::loadLocalFile;
  jsonschema::Compiler compiler(std::move(options));
  // Error locations read schema.json#/..., and relative references resolve beside that name.
  if (auto st = compiler.addResource("schema.json", std::move(*doc)); !st) return st;
  auto compiled = compiler.compile("schema.json");
  if (!compiled) return fail(wrapf(compiled.error(), "output schema does not compile"));
  auto value = json::parse(result);
  if (!value) return fail(wrapf(value.error(), "result is not valid JSON"));
  if (auto st = compiled->validate(*value); !st) return fail(wrapf(st.error(), "schema-invalid result"));
  return {};
}

}  // namespace zskill::protocol
