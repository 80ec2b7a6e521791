// The command line of one verb: its flags (`--name value`, `--name=value` or a bare switch), its
// positional arguments, and the typed values they stand for. Every mistake is a UsageError, whose
// text is the one line the user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Flag {
    std::string name;        // without the leading dashes
    std::string value_name;  // empty for a switch, which takes no value
    std::string help;
};

class Arguments {
  public:
    bool has(const std::string& flag) const { return values_.count(flag) > 0; }
    std::optional<std::string> value(const std::string& flag) const;
    std::string value_or(const std::string& flag, const std::string& fallback) const;
    // The value of a flag that must be given.
    std::string required(const std::string& flag) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

  private:
    friend Arguments parse_arguments(const std::vector<Flag>&, const std::vector<std::string>&,
                                     bool);
    std::map<std::string, std::string> values_;
    std::vector<std::string> positionals_;
};

// Reads `args` against `flags`. A `--help` (or `-h`) or `--version` stops the reading there, so
// it works whatever else is wrong. "--" ends the flags; later arguments are positional even if they
// begin with "-"; before it, a lone "-" is positional too.
Arguments parse_arguments(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                          bool takes_positionals);

// Whole-text conversions of a flag's value, each refusing what is out of its range.
std::uint32_t parse_unsigned(const std::string& flag, const std::string& text,
                             std::uint32_t minimum = 0, std::uint32_t maximum = UINT32_MAX);
// A finite number above 0, such as a rate in hertz.
double parse_positive(const std::string& flag, const std::string& text);
// A number of seconds above 0, up to about four months, rounded up to whole milliseconds.
std::chrono::milliseconds parse_seconds(const std::string& flag, const std::string& text);
// A rate in messages a second, at least one message in the longest time parse_seconds takes.
double parse_rate(const std::string& flag, const std::string& text);
// A participant or service name: any text but the empty one.
std::string parse_name(const std::string& flag, const std::string& text);
// One of `choices`, exactly.
std::string parse_choice(const std::string& flag, const std::string& text,
                         const std::vector<std::string>& choices);

// "Usage: korvan VERB SYNOPSIS", the description, a line per flag, then the examples.
std::string help_text(const std::string& verb, const std::string& synopsis,
                      const std::string& description, const std::vector<Flag>& flags,
                      const std::string& examples);

}  // namespace cli
