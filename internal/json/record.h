// Records read from and written to JSON through one declarative member table per record type.
//
// A record type T declares its members once:
//
//   struct SkillRef {
//     std::string Name, Version, Digest;
//     static const json::Fields<SkillRef>& jsonFields() {
//       static const json::Fields<SkillRef> f{
//           json::field("name", &SkillRef::Name),
//           json::field("version", &SkillRef::Version, json::Omit::Empty),
//           json::field("digest", &SkillRef::Digest)};
//       return f;
//     }
//   };
//
// and the same table drives reading (decode) and writing (encode). Member kinds: std::string, std::int64_t, bool,
// json::Raw, records, std::optional<X>, std::vector<X> and std::map<std::string, X> of those.
//
// Reading rules: members matched by exact name, then ignoring letter case; a member given twice is read twice into
// the same place (objects merge, list elements are read over by position, keyed maps gain entries whose values are
// read afresh, the later value wins); null leaves a member as it was except that a Raw member
// keeps the text null; a wrong JSON kind fails; integers take only integer literals within signed 64-bit.
// Strict reading refuses undeclared members at every level; lenient reading skips them.
// Writing: members in declaration order, Omit::Empty members left out when empty, keyed maps in byte order of
// their names, Raw members compacted, empty lists written as [] and absent records (Omit::Never) as null.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/value.h"

namespace zskill::json {

// One raw JSON value held as the exact text that was read (inner white space included). Empty text means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

enum class Omit { Never, Empty };
enum class Mode { Lenient, Strict };

// What the reader passes down: the source text (for raw spans), the mode and the member path for messages.
struct ReadContext {
  std::string_view src;
  Mode mode = Mode::Lenient;
};

// Reader messages shared by the codecs.
Error kindError(const Value& v, const std::string& path, std::string_view typeName);
Error unknownFieldError(const std::string& path, std::string_view name);
Result<std::int64_t> parseInteger(const Value& v, const std::string& path);
std::string joinPath(const std::string& path, std::string_view name);

template <class T>
struct Codec;

template <class T>
concept RecordType = requires { T::jsonFields(); };

template <class T>
struct FieldDef {
  std::string name;
  Omit omit = Omit::Never;
  std::function<Status(T&, const Value&, const ReadContext&, const std::string&)> read;
  std::function<void(const T&, Writer&)> write;
  std::function<bool(const T&)> isEmpty;
};

template <class T>
using Fields = std::vector<FieldDef<T>>;

template <class T, class M>
FieldDef<T> field(std::string name, M T::*member, Omit omit = Omit::Never) {
  FieldDef<T> f;
  f.name = std::move(name);
  f.omit = omit;
  f.read = [member](T& obj, const Value& v, const ReadContext& ctx, const std::string& path) {
    return Codec<M>::read(obj.*member, v, ctx, path);
  };
  f.write = [member](const T& obj, Writer& w) { Codec<M>::write(obj.*member, w); };
  f.isEmpty = [member](const T& obj) { return Codec<M>::isEmpty(obj.*member); };
  return f;
}

// Finds the declared field for a member name: exact match first, then ignoring letter case.
template <class T>
const FieldDef<T>* findField(const Fields<T>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  for (const auto& f : fields)
    if (equalFold(f.name, name)) return &f;
  return nullptr;
}

template <RecordType T>
struct Codec<T> {
  static constexpr std::string_view typeName = "object";
  static Status read(T& out, const Value& v, const ReadContext& ctx, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Object) return fail(kindError(v, path, typeName));
    const auto& fields = T::jsonFields();
    for (const auto& m : v.members) {
      const FieldDef<T>* f = findField(fields, m.name);
      if (!f) {
        if (ctx.mode == Mode::Strict) return fail(unknownFieldError(path, m.name));
        continue;
      }
      if (auto st = f->read(out, m.value, ctx, joinPath(path, f->name)); !st) return st;
    }
    return {};
  }
  static void write(const T& in, Writer& w) {
    w.beginObject();
    for (const auto& f : T::jsonFields()) {
      if (f.omit == Omit::Empty && f.isEmpty(in)) continue;
      w.key(f.name);
      f.write(in, w);
    }
    w.endObject();
  }
  static bool isEmpty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view typeName = "string";
  static Status read(std::string& out, const Value& v, const ReadContext&, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::String) return fail(kindError(v, path, typeName));
    out = v.text;
    return {};
  }
  static void write(const std::string& s, Writer& w) { w.string(s); }
  static bool isEmpty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view typeName = "integer";
  static Status read(std::int64_t& out, const Value& v, const ReadContext&, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    auto n = parseInteger(v, path);
    if (!n) return fail(n.error());
    out = *n;
    return {};
  }
  static void write(std::int64_t n, Writer& w) { w.integer(n); }
  static bool isEmpty(std::int64_t n) { return n == 0; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view typeName = "boolean";
  static Status read(bool& out, const Value& v, const ReadContext&, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Bool) return fail(kindError(v, path, typeName));
    out = v.boolean;
    return {};
  }
  static void write(bool b, Writer& w) { w.boolean(b); }
  static bool isEmpty(bool b) { return !b; }
};

template <>
struct Codec<Raw> {
  static constexpr std::string_view typeName = "json";
  static Status read(Raw& out, const Value& v, const ReadContext& ctx, const std::string&) {
    out.text = std::string(ctx.src.substr(v.begin, v.end - v.begin));
    return {};
  }
  static void write(const Raw& r, Writer& w) { w.raw(r.text); }
  static bool isEmpty(const Raw& r) { return r.empty(); }
};

template <class X>
struct Codec<std::optional<X>> {
  static constexpr std::string_view typeName = Codec<X>::typeName;
  static Status read(std::optional<X>& out, const Value& v, const ReadContext& ctx, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (!out) out.emplace();
    return Codec<X>::read(*out, v, ctx, path);
  }
  static void write(const std::optional<X>& o, Writer& w) {
    if (o) Codec<X>::write(*o, w);
    else w.null();
  }
  static bool isEmpty(const std::optional<X>& o) { return !o.has_value(); }
};

template <class X>
struct Codec<std::vector<X>> {
  static constexpr std::string_view typeName = "list";
  static Status read(std::vector<X>& out, const Value& v, const ReadContext& ctx, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Array) return fail(kindError(v, path, typeName));
    // Elements already there are read over (as objects are); the list takes the new length.
    out.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if (auto st = Codec<X>::read(out[i], v.items[i], ctx, path + "[" + std::to_string(i) + "]"); !st) return st;
    return {};
  }
  static void write(const std::vector<X>& xs, Writer& w) {
    w.beginArray();
    for (const auto& x : xs) Codec<X>::write(x, w);
    w.endArray();
  }
  static bool isEmpty(const std::vector<X>& xs) { return xs.empty(); }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  static constexpr std::string_view typeName = "object";
  static Status read(std::map<std::string, X>& out, const Value& v, const ReadContext& ctx, const std::string& path) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Object) return fail(kindError(v, path, typeName));
    // Entries are added to those already there; each entry's value is read afresh.
    for (const auto& m : v.members) {
      X item{};
      if (auto st = Codec<X>::read(item, m.value, ctx, joinPath(path, m.name)); !st) return st;
      out[m.name] = std::move(item);
    }
    return {};
  }
  static void write(const std::map<std::string, X>& m, Writer& w) {
    w.beginObject();
    for (const auto& [k, x] : m) {
      w.key(k);
      Codec<X>::write(x, w);
    }
    w.endObject();
  }
  static bool isEmpty(const std::map<std::string, X>& m) { return m.empty(); }
};

// Reads an already parsed value (whose spans index src) into out.
template <class T>
Status decodeValue(std::string_view src, const Value& v, T& out, Mode mode = Mode::Lenient) {
  ReadContext ctx{src, mode};
  return Codec<T>::read(out, v, ctx, "");
}

// Reads exactly one JSON value (white space around it allowed) into out. Text after the value fails the reading.
template <class T>
Status decode(std::string_view text, T& out, Mode mode = Mode::Lenient) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return decodeValue(text, *v, out, mode);
}

template <class T>
Result<T> decodeAs(std::string_view text, Mode mode = Mode::Lenient) {
  T out{};
  if (auto st = decode(text, out, mode); !st) return fail(st.error());
  return out;
}

// The ordinary writer's compact form.
template <class T>
std::string encode(const T& v) {
  Writer w;
  Codec<T>::write(v, w);
  return w.take();
}

// The ordinary writer's indented form (two spaces per level), without a trailing line feed.
template <class T>
std::string encodeIndent(const T& v) {
  Writer w("  ");
  Codec<T>::write(v, w);
  return w.take();
}

}  // namespace zskill::json
