// JSON values that keep their exact text: numbers as written, and each value's byte span in the parsed input
// (so a raw member can be taken byte for byte), plus the parser and the ordinary writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zskill::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object": the names used in reader messages.
std::string_view kindName(Kind k);

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // Number: the literal exactly as written; String: the decoded UTF-8 text
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: in input order, a name given twice appears twice
  std::size_t begin = 0;        // byte span [begin, end) of the value in the parsed text
  std::size_t end = 0;

  bool isNull() const { return kind == Kind::Null; }
  // The last member with exactly this name, or nullptr.
  const Value* find(std::string_view name) const;
};

struct Member {
  std::string name;
  Value value;
};

// Nesting deeper than this is refused with an error (never a stack overflow).
inline constexpr std::size_t kMaxDepth = 10000;

// Reads one JSON value starting at pos (leading white space skipped); on success pos is just past the value.
// Errors name the byte offset, e.g. "invalid character 'x' looking for beginning of value at offset 3";
// empty or white-space-only input is "unexpected end of JSON input".
Result<Value> parseAt(std::string_view text, std::size_t& pos);

// Exactly one value with only white space around it.
Result<Value> parse(std::string_view text);

// True when text is exactly one JSON value (white space around it allowed).
bool valid(std::string_view text);

// The offset of the first \u escape in the JSON text that stands for half a surrogate pair without the other half
// (a high surrogate not followed at once by the escape of a low one, or a low surrogate on its own), or npos when
// there is none. Read into a string such an escape becomes U+FFFD; kept as written in a raw member, it is text that
// strict JSON readers refuse. Valid JSON has backslashes only inside strings, so each one begins an escape.
std::size_t unpairedSurrogateAt(std::string_view text);

// "byte N begins an unpaired surrogate escape": why text with such an escape at offset N is refused.
std::string unpairedSurrogateReason(std::size_t offset);

// Skips JSON white space (blank, tab, line feed, carriage return) from pos; returns the new position.
std::size_t skipSpace(std::string_view text, std::size_t pos);

// The JSON text without white space outside strings; the input unchanged when it is not exactly one valid value
// (empty input gives empty output). No escaping is added and number text is kept.
std::string compactJSON(std::string_view text);

// Letter-case-insensitive equality of member names (Unicode simple case folding).
bool equalFold(std::string_view a, std::string_view b);

// Low-level ordinary writer: compact or indented, with the escaping of the house style
// ("<", ">", "&", U+2028, U+2029 escaped; invalid UTF-8 bytes become \ufffd).
class Writer {
 public:
  explicit Writer(std::string indent = "") : indent_(std::move(indent)) {}

  void beginObject();
  void endObject();
  void key(std::string_view name);
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void number(std::string_view literal);  // written as given
  void integer(std::int64_t n);
  void boolean(bool b);
  void null();
  // A raw JSON value: compacted, with "<", ">", "&", U+2028 and U+2029 escaped inside its strings (other bytes and
  // escapes kept as written, number text kept); in the indented form it is laid out like any other value at its
  // level. Empty raw text, and text that is not exactly one JSON value, is written as null.
  void raw(std::string_view json);
  // A parsed value (its strings re-escaped, numbers kept).
  void value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string indent_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// A string escaped and quoted by the ordinary writer.
std::string quote(std::string_view s);

}  // namespace zskill::json
