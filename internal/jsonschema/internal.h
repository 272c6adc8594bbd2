// The validator's compiled form, shared by the compiler and the evaluator.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/json/value.h"
#include "internal/jsonschema/format.h"
#include "internal/jsonschema/number.h"
#include "internal/jsonschema/schema.h"

namespace zskill::jsonschema::detail {

enum class Draft { D4 = 4, D6 = 6, D7 = 7, D2019 = 2019, D2020 = 2020 };

struct Vocab {
  bool applicator = true;
  bool unevaluated = true;
  bool validation = true;
  bool formatAssertion = false;
};

struct Document {
  std::string uri;  // absolute, without fragment
  json::Value root;
  bool builtin = false;
};

// A schema resource: a document root or a subschema with its own identifier.
struct Resource {
  std::string uri;
  const json::Value* root = nullptr;
  Document* doc = nullptr;
  Draft draft = Draft::D2020;
  Vocab vocab;
  bool recursiveAnchor = false;
  std::map<std::string, const json::Value*, std::less<>> anchors;
  std::map<std::string, const json::Value*, std::less<>> dynamicAnchors;
};

// Where a subschema sits: its resource and its JSON pointer from the document root.
struct Place {
  Resource* resource = nullptr;
  Document* doc = nullptr;
  std::string pointer;
};

enum TypeBit : std::uint8_t {
  kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64,
};

struct Node;

struct NamedNode {
  std::string name;
  Node* node;
};

struct PatternNode {
  std::unique_ptr<RE2> re;
  Node* node;
};

struct Limit {
  Decimal value;
  bool exclusive;
};

struct Node {
  const json::Value* json = nullptr;
  Resource* resource = nullptr;
  std::string location;  // absolute URI of this schema, the fragment being its JSON pointer
  Draft draft = Draft::D2020;
  bool isBool = false;
  bool boolValue = true;
  bool trivial = false;       // an empty schema: accepts everything, contributes nothing

  // references
  Node* ref = nullptr;
  Node* dynamicRef = nullptr;  // the statically resolved target
  std::string dynamicAnchor;   // set when the target is a dynamic anchor looked up in the dynamic scope
  Node* recursiveRef = nullptr;

  // applicators
  std::vector<Node*> allOf, anyOf, oneOf;
  Node* notNode = nullptr;
  Node* ifNode = nullptr;
  Node* thenNode = nullptr;
  Node* elseNode = nullptr;
  std::vector<NamedNode> properties;
  std::vector<PatternNode> patternProperties;
  Node* additionalProperties = nullptr;
  Node* propertyNames = nullptr;
  std::vector<NamedNode> dependentSchemas;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
  std::vector<Node*> prefixItems;
  Node* restItems = nullptr;  // items after the prefix (or all items)
  Node* contains = nullptr;
  std::optional<std::uint64_t> minContains, maxContains;
  bool containsAnnotates = false;
  Node* unevaluatedItems = nullptr;
  Node* unevaluatedProperties = nullptr;

  // assertions
  std::uint8_t types = 0;
  bool hasTypes = false;
  const json::Value* enumValues = nullptr;
  const json::Value* constValue = nullptr;
  std::optional<Decimal> multipleOfValue;
  std::optional<Limit> maximum, minimum;
  std::optional<Decimal> exclusiveMaximum, exclusiveMinimum;  // numeric forms (draft 6 and later)
  std::optional<std::uint64_t> maxLength, minLength, maxItems, minItems, maxProperties, minProperties;
  std::unique_ptr<RE2> pattern;
  std::string patternText;
  bool uniqueItems = false;
  std::vector<std::string> required;
  FormatCheck format = nullptr;
  std::string formatName;

  bool collectsAnnotations() const { return unevaluatedItems || unevaluatedProperties; }
};

struct State {
  CompileOptions options;
  std::string baseDirectory;  // file: URI of the current directory, for short locations in messages
  std::deque<std::unique_ptr<Document>> documents;
  std::map<std::string, Document*, std::less<>> documentsByURI;
  std::deque<std::unique_ptr<Resource>> resources;
  std::map<std::string, Resource*, std::less<>> resourcesByURI;
  std::unordered_map<const json::Value*, Place> places;
  std::deque<Node> nodes;
  std::unordered_map<const json::Value*, Node*> nodesByValue;
  std::vector<std::pair<Document*, Draft>> pendingChecks;  // loaded documents still to check against metaschemas

  // The location as shown in messages: relative to the current directory when it lies there.
  std::string display(std::string_view location) const;
};

// A JSON pointer reference token: "~" as "~0", "/" as "~1".
inline std::string escapeToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The built-in metaschema text for an absolute URI without fragment, or nullopt.
std::optional<std::string_view> builtinDocument(std::string_view uri);

// Equality of JSON values as schemas define it (numbers by value, objects regardless of member order).
bool equalValues(const json::Value& a, const json::Value& b);

}  // namespace zskill::jsonschema::detail
