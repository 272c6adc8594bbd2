// Command-line option sets: text, boolean, integer, duration and caller-defined (list) options written with one
// or two dashes, values after "=" or as the next argument, parsing that stops at the first positional argument or
// after "--", and the option summary.
//
// Every set has one of two error modes. In return mode a failure is returned as a plain error (a help request as
// "flag: help requested", kind HelpRequested). In exit mode the failure is returned with kind ExitRequested and an
// int status (0 for a help request, 2 otherwise): the caller hands it back unchanged and only the program's entry
// ends the process with that status, writing nothing more. Either way the parser has already written its message
// and the option summary to the set's output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zskill::flag {

// The value behind an option.
class Value {
 public:
  virtual ~Value() = default;
  // Takes one occurrence's text. The error's message is the reason shown after the option ("parse error").
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;

  // A boolean option takes no next argument and shows no value word.
  virtual bool isBool() const { return false; }
  // The value word of the summary when the description has no back-quoted word.
  virtual std::string_view kindWord() const { return "value"; }
  // A text option's default is shown quoted.
  virtual bool isText() const { return false; }
  // String() of a value of this kind that was never set; a default equal to it is not shown.
  virtual std::string zeroString() const { return ""; }
};

enum class ErrorMode { Return, Exit };

inline constexpr std::string_view kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  FlagSet(std::string name, ErrorMode mode, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare options; the returned reference holds the value and stays valid as long as the set.
  std::string& stringOption(std::string name, std::string def, std::string usage);
  bool& boolOption(std::string name, bool def, std::string usage);
  int64_t& intOption(std::string name, int64_t def, std::string usage);
  base::Duration& durationOption(std::string name, base::Duration def, std::string usage);
  // An option backed by a caller-owned value that must outlive the set; its current String() is the default.
  void valueOption(Value& value, std::string name, std::string usage);

  // Parses the arguments after the verb. On success args() holds the positional arguments.
  Status parse(const std::vector<std::string>& arguments);

  const std::vector<std::string>& args() const { return args_; }
  // True when the option was given on the command line.
  bool isSet(std::string_view name) const;

  const std::string& name() const { return name_; }
  ErrorMode mode() const { return mode_; }
  std::ostream& output() const { return *out_; }

  // "Usage of <name>:\n" and one entry per option, ascending by name.
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string defValue;
    Value* value = nullptr;
  };

  void add(Value* value, std::string name, std::string usage);
  Status failure(std::string message);
  Status helpRequest();
  // One option from the front of rest_: true when one was taken, false at the end of the options.
  Result<bool> parseOne();

  std::string name_;
  ErrorMode mode_;
  std::ostream* out_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::map<std::string, bool, std::less<>> given_;
  std::vector<std::string> rest_;
  std::vector<std::string> args_;
};

// Parses the options of a verb that takes one positional argument, accepting it before the options: when the
// first argument is empty or does not begin with "-", it is moved behind the others first.
Status parseOnePositional(FlagSet& set, const std::vector<std::string>& arguments);

}  // namespace zskill::flag
