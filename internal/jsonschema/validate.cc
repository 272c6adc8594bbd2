// Evaluation of an instance against compiled nodes, with annotation collection for the unevaluated keywords.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/jsonschema/internal.h"

namespace zskill::jsonschema {
namespace {
// A text shown quoted in a message.
struct Quoted {
  // Borrowed view; the formatter below passes it to json::quote, so the text must outlive the
  // fmt::format call.
  std::string_view text;
};
}  // namespace
}  // namespace zskill::jsonschema

template <>
struct fmt::formatter<zskill::jsonschema::Quoted> : fmt::formatter<std::string_view> {
  // Formats the text as a JSON string literal with quotes and escapes, so names and patterns in
  // messages look as they would in the schema.
  auto format(const zskill::jsonschema::Quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zskill::json::quote(q.text), ctx);
  }
};

namespace zskill::jsonschema {

using namespace detail;

namespace detail {

namespace {

// True when the number is written with no '.', 'e' or 'E'; under draft 4 only such a spelling can
// be an integer, so "1.0" and "1e2" are rejected there.
bool isDigits(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

}  // namespace

// Structural JSON equality as enum, const and uniqueItems need it: kinds must match, numbers
// compare by value, arrays compare in order and objects compare regardless of member order.
bool equalValues(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.boolean == b.boolean;
    case json::Kind::String: return a.text == b.text;
    case json::Kind::Number: {
      // Same spelling is equal without parsing. Otherwise "1.0" and "1" both parse and compare
      // equal; if either text fails to parse, differing spellings are unequal.
      if (a.text == b.text) return true;
      Decimal x, y;
      if (!Decimal::parse(a.text, x) || !Decimal::parse(b.text, y)) return false;
      return compare(x, y) == 0;
    }
    case json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!equalValues(a.items[i], b.items[i])) return false;
      return true;
    case json::Kind::Object: {
      // Equal sizes plus every member of a being found in b with an equal value makes the two
      // equal. This relies on names being unique, which Schema::validate arranges for the instance
      // with lastWins.
      if (a.members.size() != b.members.size()) return false;
      for (const auto& m : a.members) {
        const json::Value* o = b.find(m.name);
        if (!o || !equalValues(m.value, *o)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

// Limit on nested eval calls; going past it aborts the whole validation instead of overflowing the
// stack.
constexpr int kMaxEvalDepth = 1000;
// At most this many failures go into the returned message; the rest are only counted.
constexpr std::size_t kMaxReported = 10;

// A hash consistent with equalValues.
std::size_t hashValue(const json::Value& v) {
  std::hash<std::string> h;
  switch (v.kind) {
    // Each case must give equal hashes to values that equalValues calls equal. Numbers therefore
    // hash their parsed Decimal parts rather than their spelling, so "1" and "1.0" can share a
    // bucket.
    case json::Kind::Null: return 0x9e37;
    case json::Kind::Bool: return v.boolean ? 0x1234 : 0x4321;
    case json::Kind::String: return h(v.text) * 3 + 1;
    case json::Kind::Number: {
      Decimal d;
      // An unparsable number is equal only to the same spelling, so hashing the text keeps the two
      // consistent.
      if (!Decimal::parse(v.text, d)) return h(v.text);
      return h(d.digits) ^ (std::size_t(d.exp) * 0x9e3779b97f4a7c15ULL) ^ (d.negative ? 7 : 0);
    }
    case json::Kind::Array: {
      std::size_t r = 0xabcdef;
      for (const auto& x : v.items) r = r * 31 + hashValue(x);
      return r;
    }
    case json::Kind::Object: {
      std::size_t r = 0xfedcba;
      // Member hashes are summed, which does not depend on order, matching equalValues on objects
      // where member order does not matter.
      for (const auto& m : v.members) r += h(m.name) * 17 + hashValue(m.value);
      return r;
    }
  }
  return 0;
}

// Which members and items of one object or array some keyword has evaluated, as
// unevaluatedProperties and unevaluatedItems need it. The vectors grow lazily, and an index past
// the end counts as not evaluated.
struct Annotations {
  std::vector<char> props;  // by member index
  std::vector<char> items;  // by item index
  // n is the container's size, so the first mark sizes the vector to the whole container and later
  // marks only set flags.
  void markProp(std::size_t i, std::size_t n) {
    if (props.size() < n) props.resize(n, 0);
    props[i] = 1;
  }
  void markItem(std::size_t i, std::size_t n) {
    if (items.size() < n) items.resize(n, 0);
    items[i] = 1;
  }
  // Union of two sets of marks, growing this one to the longer length first.
  void merge(const Annotations& o) {
    if (props.size() < o.props.size()) props.resize(o.props.size(), 0);
    for (std::size_t i = 0; i < o.props.size(); ++i) props[i] |= o.props[i];
    if (items.size() < o.items.size()) items.resize(o.items.size(), 0);
    for (std::size_t i = 0; i < o.items.size(); ++i) items[i] |= o.items[i];
  }
  bool prop(std::size_t i) const { return i < props.size() && props[i]; }
  bool item(std::size_t i) const { return i < items.size() && items[i]; }
};

// One reported failure: at is the instance path, location is the displayed schema location of the
// keyword, and message is the text.
struct Failure {
  std::string at;
  std::string location;
  std::string message;
};

// One step of the instance path; a null name means the step is the array index.
struct Segment {
  const std::string* name;
  std::size_t index;
};


// A keyword's number as the schema writes it.
std::string_view literal(const Node* n, std::string_view keyword) {
  const json::Value* v = n->json->find(keyword);
  // "?" stands in when the keyword is absent, so a message can still be formatted.
  return v ? std::string_view(v->text) : std::string_view("?");
}

// Article for a type name in messages: "null", "an object", "an integer", "a string".
std::string typeNoun(std::string_view name) {
  if (name == "null") return "null";
  if (name == "object" || name == "array" || name == "integer") return "an " + std::string(name);
  return "a " + std::string(name);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is two bytes but one
// character, so maxLength and minLength count characters, not bytes.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Walks compiled nodes over one instance. A null out_ means a quiet pass that only needs a yes or
// no. aborted holds a fatal condition, such as a reference cycle or too much depth, that overrides
// any result.
class Evaluator {
 public:
  Evaluator(const State& s, std::vector<Failure>* out) : s_(s), out_(out) {}

  bool run(const Node* root, const json::Value& v) { return eval(root, v, nullptr); }
  std::optional<Error> aborted;

 private:
  const State& s_;
  std::vector<Failure>* out_;
  // Resources entered so far, outermost first; $dynamicRef and $recursiveRef search it from the
  // outside in.
  std::vector<const Resource*> scope_;
  std::vector<Segment> path_;
  // Each reference being followed, as the pair of target node and instance value; finding the same
  // pair again means the evaluation would loop.
  std::vector<std::pair<const Node*, const json::Value*>> active_;
  int depth_ = 0;

  // JSON pointer to the current instance value, such as "/items/0/name", with names escaped as
  // pointer tokens.
  std::string instancePath() const {
    std::string p;
    for (const auto& seg : path_) {
      p += '/';
      if (seg.name) p += escapeToken(*seg.name);
      else p += std::to_string(seg.index);
    }
    return p;
  }

  // Messages are formatted out of line, so that the frames of the recursive evaluation stay small.
  template <class... A>
  [[gnu::noinline]] void report(const Node* n, std::string_view keyword, fmt::format_string<A...> f, A&&... args) {
    // Quiet evaluations skip formatting entirely, so failing branches of anyOf or not cost no
    // string work.
    if (!out_) return;
    record(n, keyword, fmt::format(f, std::forward<A>(args)...));
  }

  [[gnu::noinline]] void record(const Node* n, std::string_view keyword, std::string message) {
    // The schema location gains the keyword as a final pointer token, e.g. "#/properties/a" plus
    // "maxLength" gives "#/properties/a/maxLength". An empty keyword points at the node itself.
    std::string loc = n->location;
    if (!keyword.empty()) {
      loc += '/';
      loc += escapeToken(keyword);
    }
    out_->push_back({instancePath(), s_.display(loc), std::move(message)});
  }

  // "value must be one of 1, "a", null" or "value must be "x"", with the values in compact JSON while short.
  [[gnu::noinline]] void reportValues(const Node* n, std::string_view keyword) {
    if (!out_) return;
    constexpr std::size_t kMaxShown = 200;
    bool isEnum = keyword == "enum";
    const json::Value* k = isEnum ? n->enumValues : n->constValue;
    std::string shown;
    if (isEnum) {
      // Stops adding values once the text has passed kMaxShown, so a huge enum is never fully
      // serialized before falling back to the generic message.
      for (std::size_t i = 0; i < k->items.size() && shown.size() <= kMaxShown; ++i) {
        json::Writer w;
        w.value(k->items[i]);
        if (i) shown += ", ";
        shown += w.str();
      }
    } else {
      json::Writer w;
      w.value(*k);
      shown = w.str();
    }
    if (shown.size() > kMaxShown) {
      record(n, keyword, isEnum ? "value must be one of the values listed in enum" : "value must equal the value of const");
    } else if (isEnum && k->items.size() != 1) {
      record(n, keyword, "value must be one of " + shown);
    } else {
      record(n, keyword, "value must be " + shown);
    }
  }

  [[gnu::noinline]] void reportType(const Node* n) {
    if (!out_) return;
    std::string msg = "value must be ";
    // Called only when hasTypes is set, so the type keyword is expected to be present here. Its
    // text is either one name or an array of names joined with "or".
    const json::Value* t = n->json->find("type");
    std::vector<const json::Value*> names;
    if (t->kind == json::Kind::Array) {
      for (const auto& x : t->items) names.push_back(&x);
    } else {
      names.push_back(t);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) msg += " or ";
      msg += typeNoun(names[i]->text);
    }
    record(n, "type", std::move(msg));
  }

  // Evaluation without reporting, as the combinators need it.
  bool quiet(const Node* n, const json::Value& v, Annotations* ann) {
    // Saves and restores out_ so that nested quiet calls inside a reporting evaluation resume
    // reporting afterwards.
    auto* saved = out_;
    out_ = nullptr;
    bool ok = eval(n, v, ann);
    out_ = saved;
    return ok;
  }

  // Evaluates a member or item one level down. It passes no annotations because they belong to the
  // container; the child's own marks would refer to the child's members.
  bool child(const Node* n, const json::Value& v, const std::string* name, std::size_t index) {
    path_.push_back({name, index});
    bool ok = eval(n, v, nullptr);
    path_.pop_back();
    return ok;
  }

  bool follow(const Node* target, const json::Value& v, Annotations* ann) {
    // A linear scan is enough because the list only holds references active on the current path.
    // The check is by value address, so following the same reference for a different value is not
    // a cycle.
    for (const auto& [n, x] : active_) {
      if (n == target && x == &v) {
        // Only the first abort message is kept; eval returns false from then on.
        if (!aborted)
          aborted = Error(fmt::format("infinite recursion: {} refers back to itself for the value at '{}'",
                                      s_.display(target->location), instancePath()));
        return false;
      }
    }
    active_.emplace_back(target, &v);
    bool ok = eval(target, v, ann);
    active_.pop_back();
    return ok;
  }

  // Boolean schemas answer at once. Trivial nodes pass without any depth or scope bookkeeping.
  bool eval(const Node* n, const json::Value& v, Annotations* ann) {
    if (aborted) return false;
    if (n->isBool) {
      if (!n->boolValue) report(n, "", "value is not allowed here");
      return n->boolValue;
    }
    if (n->trivial) return true;
    if (++depth_ > kMaxEvalDepth) {
      if (!aborted) aborted = Error(fmt::format("schema evaluation nested deeper than {} levels", kMaxEvalDepth));
      --depth_;
      return false;
    }
    // A resource is pushed only when it differs from the innermost one, so staying inside one
    // resource does not grow the scope.
    bool pushed = scope_.empty() || scope_.back() != n->resource;
    if (pushed) scope_.push_back(n->resource);
    Annotations local;
    // A node that collects annotations works on a fresh set and passes it up only when it
    // succeeds, so a failed subschema leaves no marks. Other nodes write straight into the
    // caller's set, which may be null.
    Annotations* a = n->collectsAnnotations() ? &local : ann;
    bool ok = body(n, v, a);
    if (ok && ann && a == &local) ann->merge(local);
    if (pushed) scope_.pop_back();
    --depth_;
    return ok && !aborted;
  }

  bool body(const Node* n, const json::Value& v, Annotations* a) {
    bool ok = true;
    // Marks the node failed and tells the caller whether to stop. A quiet pass stops at the first
    // failure, while a reporting pass keeps going so that every failing keyword is listed, unless
    // evaluation was aborted.
    auto failed = [&]() {
      ok = false;
      return out_ == nullptr || aborted.has_value();
    };

    if (n->ref) {
      if (!follow(n->ref, v, a) && failed()) return false;
    }
    if (n->dynamicRef) {
      const Node* target = n->dynamicRef;
      // The outermost resource in scope that defines the same dynamic anchor takes over the
      // target. The search stops at the first such resource even when its node cannot be found,
      // and the static target remains otherwise.
      if (!n->dynamicAnchor.empty()) {
        for (const Resource* r : scope_) {
          auto it = r->dynamicAnchors.find(n->dynamicAnchor);
          if (it != r->dynamicAnchors.end()) {
            auto t = s_.nodesByValue.find(it->second);
            if (t != s_.nodesByValue.end()) target = t->second;
            break;
          }
        }
      }
      if (!follow(target, v, a) && failed()) return false;
    }
    if (n->recursiveRef) {
      const Node* target = n->recursiveRef;
      // Redirects only when the static target is the root of a resource carrying $recursiveAnchor.
      // It then goes to the root of the outermost resource in scope that also carries one.
      if (target->resource->recursiveAnchor && target->json == target->resource->root) {
        for (const Resource* r : scope_) {
          if (r->recursiveAnchor) {
            auto t = s_.nodesByValue.find(r->root);
            if (t != s_.nodesByValue.end()) target = t->second;
            break;
          }
        }
      }
      if (!follow(target, v, a) && failed()) return false;
    }

    // Assertions on the value's own kind.
    if (n->hasTypes && !typeOK(n, v)) {
      reportType(n);
      if (failed()) return false;
    }
    if (n->enumValues) {
      bool found = false;
      for (const auto& x : n->enumValues->items)
        if (equalValues(x, v)) {
          found = true;
          break;
        }
      if (!found) {
        reportValues(n, "enum");
        if (failed()) return false;
      }
    }
    if (n->constValue && !equalValues(*n->constValue, v)) {
      reportValues(n, "const");
      if (failed()) return false;
    }
    // The keywords for each kind run only for values of that kind, so e.g. maxLength has no effect
    // on a number.
    switch (v.kind) {
      case json::Kind::Number:
        if (!numberChecks(n, v, ok)) return false;
        break;
      case json::Kind::String:
        if (!stringChecks(n, v, ok)) return false;
        break;
      case json::Kind::Array:
        if (!arrayChecks(n, v, a, ok)) return false;
        break;
      case json::Kind::Object:
        if (!objectChecks(n, v, a, ok)) return false;
        break;
      default:
        break;
    }

    // In-place combinators.
    for (const Node* c : n->allOf)
      if (!eval(c, v, a) && failed()) return false;
    // The combinators see the annotation set built so far and add to it, which is what lets the
    // unevaluated keywords below count their matches.
    if (!n->anyOf.empty() && !anyOf(n, v, a) && failed()) return false;
    if (!n->oneOf.empty() && !oneOf(n, v, a) && failed()) return false;
    // not runs quietly with no annotations; a match is the failure, and its inner errors would be
    // meaningless to report.
    if (n->notNode && quiet(n->notNode, v, nullptr)) {
      report(n, "not", "value must not match the schema of not");
      if (failed()) return false;
    }
    if (n->ifNode && !conditional(n, v, a) && failed()) return false;

    // The unevaluated keywords see the annotations of everything above.
    if (n->unevaluatedItems && v.kind == json::Kind::Array) {
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (a->item(i)) continue;
        if (!child(n->unevaluatedItems, v.items[i], nullptr, i) && failed()) return false;
        a->markItem(i, v.items.size());
      }
    }
    if (n->unevaluatedProperties && v.kind == json::Kind::Object) {
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (a->prop(i)) continue;
        const auto& m = v.members[i];
        if (!child(n->unevaluatedProperties, m.value, &m.name, 0) && failed()) return false;
        a->markProp(i, v.members.size());
      }
    }
    return ok;
  }

  // With annotations wanted, every branch is tried so that the marks of all passing branches are
  // merged. Without them, the first match settles it.
  [[gnu::noinline]] bool anyOf(const Node* n, const json::Value& v, Annotations* a) {
    bool any = false;
    for (const Node* c : n->anyOf) {
      if (a) {
        Annotations sub;
        if (quiet(c, v, &sub)) {
          any = true;
          a->merge(sub);
        }
      } else if (quiet(c, v, nullptr)) {
        any = true;
        break;
      }
    }
    if (!any) report(n, "anyOf", "value must match at least one schema of anyOf");
    return any;
  }

  // Stops at the second match because the outcome is already a failure. Only the annotations of a
  // single matching branch are kept.
  [[gnu::noinline]] bool oneOf(const Node* n, const json::Value& v, Annotations* a) {
    std::size_t matches = 0;
    Annotations matched;
    for (const Node* c : n->oneOf) {
      Annotations sub;
      if (quiet(c, v, a ? &sub : nullptr)) {
        ++matches;
        if (a) matched = std::move(sub);
        if (matches > 1) break;
      }
    }
    if (matches == 1) {
      if (a) a->merge(matched);
      return true;
    }
    report(n, "oneOf", "value must match exactly one schema of oneOf, but matches {}",
           matches == 0 ? "none" : "more than one");
    return false;
  }

  [[gnu::noinline]] bool conditional(const Node* n, const json::Value& v, Annotations* a) {
    Annotations sub;
    // The if subschema never reports; its annotations count only when it passes, and then or else
    // are evaluated with reporting.
    if (quiet(n->ifNode, v, a ? &sub : nullptr)) {
      if (a) a->merge(sub);
      return !n->thenNode || eval(n->thenNode, v, a);
    }
    return !n->elseNode || eval(n->elseNode, v, a);
  }

  bool typeOK(const Node* n, const json::Value& v) {
    switch (v.kind) {
      case json::Kind::Null: return n->types & kNull;
      case json::Kind::Bool: return n->types & kBoolean;
      case json::Kind::Object: return n->types & kObject;
      case json::Kind::Array: return n->types & kArray;
      case json::Kind::String: return n->types & kString;
      // "number" accepts every number. For "integer" the value must be integral, so "2.0" passes
      // in later drafts but fails in draft 4 because of the '.'.
      case json::Kind::Number: {
        if (n->types & kNumber) return true;
        if (!(n->types & kInteger)) return false;
        if (n->draft == Draft::D4 && !isDigits(v.text)) return false;
        Decimal d;
        return Decimal::parse(v.text, d) && d.integer();
      }
    }
    return false;
  }

  [[gnu::noinline]] bool numberChecks(const Node* n, const json::Value& v, bool& ok) {
    // Skips parsing entirely for nodes with no numeric keywords.
    if (!n->multipleOfValue && !n->maximum && !n->minimum && !n->exclusiveMaximum && !n->exclusiveMinimum) return true;
    auto failed = [&]() {
      ok = false;
      return out_ == nullptr;
    };
    Decimal d;
    // A number text that does not parse is not checked against any bound.
    if (!Decimal::parse(v.text, d)) return true;
    if (n->multipleOfValue && !multipleOf(d, *n->multipleOfValue)) {
      report(n, "multipleOf", "value must be a multiple of {}", n->json->find("multipleOf")->text);
      if (failed()) return false;
    }
    if (n->maximum) {
      int c = compare(d, n->maximum->value);
      // The exclusive flag on maximum and minimum covers the draft-4 boolean form, where equality
      // also fails; the separate exclusiveMaximum and exclusiveMinimum below are the numeric form.
      if (c > 0 || (c == 0 && n->maximum->exclusive)) {
        report(n, "maximum", "value must be {} {}", n->maximum->exclusive ? "less than" : "at most",
                                         n->json->find("maximum")->text);
        if (failed()) return false;
      }
    }
    if (n->minimum) {
      int c = compare(d, n->minimum->value);
      if (c < 0 || (c == 0 && n->minimum->exclusive)) {
        report(n, "minimum", "value must be {} {}", n->minimum->exclusive ? "greater than" : "at least",
                                         n->json->find("minimum")->text);
        if (failed()) return false;
      }
    }
    if (n->exclusiveMaximum && compare(d, *n->exclusiveMaximum) >= 0) {
      report(n, "exclusiveMaximum", "value must be less than {}", n->json->find("exclusiveMaximum")->text);
      if (failed()) return false;
    }
    if (n->exclusiveMinimum && compare(d, *n->exclusiveMinimum) <= 0) {
      report(n, "exclusiveMinimum", "value must be greater than {}", n->json->find("exclusiveMinimum")->text);
      if (failed()) return false;
    }
    return true;
  }

  [[gnu::noinline]] bool stringChecks(const Node* n, const json::Value& v, bool& ok) {
    auto failed = [&]() {
      ok = false;
      return out_ == nullptr;
    };
    if (n->maxLength || n->minLength) {
      std::size_t len = codePoints(v.text);
      if (n->maxLength && len > *n->maxLength) {
        report(n, "maxLength", "string must be at most {} characters long", literal(n, "maxLength"));
        if (failed()) return false;
      }
      if (n->minLength && len < *n->minLength) {
        report(n, "minLength", "string must be at least {} characters long", literal(n, "minLength"));
        if (failed()) return false;
      }
    }
    // PartialMatch searches anywhere in the string, so a pattern must anchor itself with ^ and $
    // to constrain the whole value.
    if (n->pattern && !RE2::PartialMatch(v.text, *n->pattern)) {
      report(n, "pattern", "string must match the pattern {}", Quoted{n->patternText});
      if (failed()) return false;
    }
    if (n->format && !n->format(v.text)) {
      report(n, "format", "string must be a valid {}", n->formatName);
      if (failed()) return false;
    }
    return true;
  }

  [[gnu::noinline]] bool unique(const Node* n, const json::Value& v) {
    // Buckets item indices by hash and compares only within a bucket; only the first equal pair,
    // e.g. items 0 and 2 of [1, 2, 1.0], is reported.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    seen.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      std::size_t h = hashValue(v.items[i]);
      auto range = seen.equal_range(h);
      for (auto it = range.first; it != range.second; ++it) {
        if (equalValues(v.items[it->second], v.items[i])) {
          report(n, "uniqueItems", "array items must be unique, but items {} and {} are equal", it->second, i);
          return false;
        }
      }
      seen.emplace(h, i);
    }
    return true;
  }

  [[gnu::noinline]] bool propertyNames(const Node* n, const json::Value& v) {
    bool ok = true;
    for (const auto& m : v.members) {
      // Each name is wrapped as a JSON string so the propertyNames subschema can be evaluated on
      // it like any value.
      json::Value name;
      name.kind = json::Kind::String;
      name.text = m.name;
      if (!quiet(n->propertyNames, name, nullptr)) {
        report(n, "propertyNames", "property name {} is not allowed by propertyNames", Quoted{m.name});
        ok = false;
        // A reporting pass keeps going so that every disallowed name is listed.
        if (!out_) break;
      }
    }
    return ok;
  }

  [[gnu::noinline]] bool arrayChecks(const Node* n, const json::Value& v, Annotations* a, bool& ok) {
    auto failed = [&]() {
      ok = false;
      return out_ == nullptr || aborted.has_value();
    };
    const std::size_t size = v.items.size();
    if (n->maxItems && size > *n->maxItems) {
      report(n, "maxItems", "array must have at most {} items", literal(n, "maxItems"));
      if (failed()) return false;
    }
    if (n->minItems && size < *n->minItems) {
      report(n, "minItems", "array must have at least {} items", literal(n, "minItems"));
      if (failed()) return false;
    }
    // Arrays of zero or one item are unique by definition, so the check is skipped for them.
    if (n->uniqueItems && size > 1 && !unique(n, v) && failed()) return false;
    // prefixItems beyond the array's length are ignored. restItems starts after all prefixItems,
    // so it checks nothing when the array is shorter than them.
    std::size_t prefix = std::min(n->prefixItems.size(), size);
    for (std::size_t i = 0; i < prefix; ++i) {
      if (!child(n->prefixItems[i], v.items[i], nullptr, i) && failed()) return false;
      if (a) a->markItem(i, size);
    }
    if (n->restItems) {
      for (std::size_t i = n->prefixItems.size(); i < size; ++i) {
        if (!child(n->restItems, v.items[i], nullptr, i) && failed()) return false;
        if (a) a->markItem(i, size);
      }
    }
    if (n->contains) {
      std::uint64_t matches = 0;
      for (std::size_t i = 0; i < size; ++i) {
        // Every item is tried quietly, even after enough have matched, because maxContains needs
        // the full count and annotating contains marks each match.
        if (quiet(n->contains, v.items[i], nullptr)) {
          ++matches;
          if (a && n->containsAnnotates) a->markItem(i, size);
        }
      }
      // Without minContains, at least one match is needed. A minContains of 0 lets an array with
      // no matches pass.
      std::uint64_t min = n->minContains.value_or(1);
      if (matches < min) {
        report(n, "contains", "array must contain at least {} matching item{}", min, min == 1 ? "" : "s");
        if (failed()) return false;
      }
      if (n->maxContains && matches > *n->maxContains) {
        report(n, "maxContains", "array must contain at most {} matching items", *n->maxContains);
        if (failed()) return false;
      }
    }
    return true;
  }

  [[gnu::noinline]] bool objectChecks(const Node* n, const json::Value& v, Annotations* a, bool& ok) {
    auto failed = [&]() {
      ok = false;
      return out_ == nullptr || aborted.has_value();
    };
    const std::size_t size = v.members.size();
    if (n->maxProperties && size > *n->maxProperties) {
      report(n, "maxProperties", "object must have at most {} properties", literal(n, "maxProperties"));
      if (failed()) return false;
    }
    if (n->minProperties && size < *n->minProperties) {
      report(n, "minProperties", "object must have at least {} properties", literal(n, "minProperties"));
      if (failed()) return false;
    }
    for (const auto& r : n->required) {
      if (!v.find(r)) {
        report(n, "required", "object must have the property {}", Quoted{r});
        if (failed()) return false;
      }
    }
    for (const auto& [name, needs] : n->dependentRequired) {
      if (!v.find(name)) continue;
      for (const auto& r : needs) {
        if (!v.find(r)) {
          // The keyword named in the error location depends on the draft, since draft 7 and
          // earlier spell it "dependencies".
          report(n, n->draft <= Draft::D7 ? "dependencies" : "dependentRequired",
                 "object with the property {} must have the property {}", Quoted{name}, Quoted{r});
          if (failed()) return false;
        }
      }
    }
    for (const auto& dep : n->dependentSchemas) {
      // A dependent schema applies to the whole object, not to the member, and so shares this
      // node's annotations.
      if (v.find(dep.name) && !eval(dep.node, v, a) && failed()) return false;
    }
    if (n->propertyNames && !propertyNames(n, v) && failed()) return false;
    // With none of the three property keywords present, no member needs a child evaluation or a
    // mark.
    if (n->properties.empty() && n->patternProperties.empty() && !n->additionalProperties) return true;
    for (std::size_t i = 0; i < size; ++i) {
      const auto& m = v.members[i];
      bool matched = false;
      // A member can match both a properties entry and any number of patternProperties, and is
      // checked against each. additionalProperties applies only to members that matched neither.
      for (const auto& p : n->properties) {
        if (p.name != m.name) continue;
        matched = true;
        if (!child(p.node, m.value, &m.name, 0) && failed()) return false;
      }
      for (const auto& p : n->patternProperties) {
        if (!RE2::PartialMatch(m.name, *p.re)) continue;
        matched = true;
        if (!child(p.node, m.value, &m.name, 0) && failed()) return false;
      }
      if (!matched && n->additionalProperties) {
        matched = true;
        if (!child(n->additionalProperties, m.value, &m.name, 0) && failed()) return false;
      }
      if (matched && a) a->markProp(i, size);
    }
    return true;
  }
};

// Iterative walk, so deep instances do not use the stack. It reports whether any object anywhere
// has the same member name twice. The name set is cleared for each object because duplicates only
// matter within one object.
bool duplicateNames(const json::Value& root) {
  std::vector<const json::Value*> work{&root};
  std::unordered_set<std::string_view> names;
  while (!work.empty()) {
    const json::Value* v = work.back();
    work.pop_back();
    if (v->kind == json::Kind::Array) {
      for (const auto& x : v->items) work.push_back(&x);
    } else if (v->kind == json::Kind::Object) {
      if (v->members.size() > 1) {
        names.clear();
        for (const auto& m : v->members)
          if (!names.insert(m.name).second) return true;
      }
      for (const auto& m : v->members) work.push_back(&m.value);
    }
  }
  return false;
}

// A copy in which a name given twice keeps only its last value, as the readers of the result see it.
json::Value lastWins(const json::Value& v) {
  json::Value out;
  out.kind = v.kind;
  out.boolean = v.boolean;
  out.text = v.text;
  out.begin = v.begin;
  out.end = v.end;
  if (v.kind == json::Kind::Array) {
    for (const auto& x : v.items) out.items.push_back(lastWins(x));
  } else if (v.kind == json::Kind::Object) {
    std::unordered_map<std::string_view, std::size_t> last;
    // Records the index of each name's last occurrence. Only that member is copied, so
    // {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}, kept in the order of the surviving members.
    for (std::size_t i = 0; i < v.members.size(); ++i) last[v.members[i].name] = i;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      if (last[v.members[i].name] != i) continue;
      out.members.push_back({v.members[i].name, lastWins(v.members[i].value)});
    }
  }
  return out;
}

}  // namespace

namespace detail {

Status validateWith(const State& s, const Node* root, const json::Value& instance) {
  std::vector<Failure> failures;
  Evaluator e(s, &failures);
  bool ok = e.run(root, instance);
  // An abort is reported in place of any failures collected before it.
  if (e.aborted) return fail(*e.aborted);
  if (ok) return {};
  std::string msg;
  for (std::size_t i = 0; i < failures.size() && i < kMaxReported; ++i) {
    if (i) msg += "; ";
    msg += fmt::format("at '{}': {} ({})", failures[i].at, failures[i].message, failures[i].location);
  }
  if (failures.size() > kMaxReported) msg += fmt::format("; and {} more", failures.size() - kMaxReported);
  // Fallback for a failed result that recorded no failure.
  if (failures.empty()) msg = "value does not match the schema";
  return fail(Error(msg));
}

}  // namespace detail

Status Schema::validate(const json::Value& instance) const {
  if (!state_ || !root_) return failf("schema is not compiled");
  // The copy is made only when duplicates exist; the object equality and member lookups of
  // evaluation assume unique names.
  if (duplicateNames(instance)) return validateWith(*state_, root_, lastWins(instance));
  return validateWith(*state_, root_, instance);
}

}  // namespace zskill::jsonschema
