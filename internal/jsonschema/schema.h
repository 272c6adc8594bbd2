// A JSON Schema validator for drafts 2020-12, 2019-09, 7, 6 and 4: numbers compared exactly, patterns in RE2
// syntax, the drafts' metaschemas built in, and documents loaded only through the loader given to the compiler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/value.h"

namespace zskill::jsonschema {

// Loads the document at an absolute URI (without fragment) and returns its JSON text.
using Loader = std::function<Result<std::string>(const std::string& uri)>;

// The standard loader: "file:" locations only; every other location fails.
Result<std::string> loadLocalFile(const std::string& uri);

struct CompileOptions {
  Loader loader = loadLocalFile;
  // Assert `format` under every draft, whatever the metaschema's vocabularies say.
  bool assertFormats = false;
  // The `$schema` assumed by the compiled document when it names none (empty: draft 2020-12).
  std::string defaultDialect;
};

namespace detail {
struct State;
struct Node;
}  // namespace detail

class Schema {
 public:
  // None when the instance satisfies the schema; otherwise one error naming each failing place, e.g.
  // "at '/items/0': value must be a string (schema.json#/properties/items/items/type)".
  Status validate(const json::Value& instance) const;

 private:
  friend class Compiler;
  std::shared_ptr<detail::State> state_;
  const detail::Node* root_ = nullptr;
};

class Compiler {
 public:
  explicit Compiler(CompileOptions options = {});
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Registers a document under a location: an absolute URI, or a file name relative to the current directory.
  Status addResource(std::string_view location, json::Value document);
  // Compiles the schema at a location (registered, built in, or loaded), checking it against its metaschema.
  Result<Schema> compile(std::string_view location);

 private:
  std::shared_ptr<detail::State> state_;
};

}  // namespace zskill::jsonschema
