/*
 * Turns a command line into flag values and positionals, and turns the texts of those values into
 * checked numbers, durations and choices. parse_arguments checks the arguments against a table of
 * flags and stores the values as plain text; the caller then reads them through the accessors and
 * passes them to the parse functions, which take the flag's name only to put it in their errors.
 * Bad input raises UsageError at the first problem found. help_text lays out the same kind of flag
 * table as a usage text.
 */
#include "Arguments.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Dump.hpp"

namespace cli {
namespace {

// Bounds a duration from above and, through its inverse, a rate from below. It is small enough for
// the casts to int in the error texts and for a count of milliseconds (1e10) in 64 bits.
constexpr double kMostSeconds = 1e7;

// Texts from the command line go into error lines escaped, as peer texts do into dumps.
std::string quoted(const std::string& text) {
    return "'" + dump::escape_text(text) + "'";
}

// The result points into `flags`, so it is valid only as long as that vector is unchanged; null
// means no such flag.
const Flag* find_flag(const std::vector<Flag>& flags, const std::string& name) {
    for (const Flag& flag : flags) {
        if (flag.name == name) {
            return &flag;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> Arguments::value(const std::string& flag) const {
    const auto found = values_.find(flag);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Arguments::value_or(const std::string& flag, const std::string& fallback) const {
    return value(flag).value_or(fallback);
}

// Only an absent flag is refused: `--name=` counts as given and returns an empty text.
std::string Arguments::required(const std::string& flag) const {
    const auto given = value(flag);
    if (!given) {
        throw UsageError("--" + flag + " is required");
    }
    return *given;
}

Arguments parse_arguments(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                          bool takes_positionals) {
    Arguments parsed;
    bool flags_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as positionals, as does everything after "--".
        if (flags_ended || arg.size() < 2 || arg[0] != '-') {
            if (!takes_positionals) {
                throw UsageError("unexpected argument " + quoted(arg));
            }
            parsed.positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            flags_ended = true;
            continue;
        }
        // Help drops the flags read so far and ends the parsing, so mistakes later in the line are
        // not reported, while one before it has already thrown.
        if (arg == "-h") {
            parsed.values_ = {{"help", ""}};
            return parsed;
        }
        if (arg[1] != '-') {
            throw UsageError("unknown flag " + quoted(arg));
        }
        const std::size_t equals = arg.find('=');
        // Splits at the first '=': for "--topic=a=b", `equals` is 7, the name is the 5 characters
        // from index 2, and the value below is "a=b". Without '=', npos as the length takes the
        // rest.
        const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
        // Looked for before the flag table, so a verb need not declare these two.
        if (name == "help" || name == "version") {
            parsed.values_ = {{name, ""}};
            return parsed;
        }
        const Flag* flag = find_flag(flags, name);
        if (flag == nullptr) {
            throw UsageError("unknown flag " + quoted("--" + name));
        }
        if (parsed.values_.count(name) > 0) {
            throw UsageError("--" + name + " given twice");
        }
        std::string value;
        if (flag->value_name.empty()) {
            if (equals != std::string::npos) {
                throw UsageError("--" + name + " takes no value");
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like, even one that starts with dashes,
            // and skips it in the loop.
            value = args[++i];
        } else {
            throw UsageError("--" + name + " needs a value (" + flag->value_name + ")");
        }
        parsed.values_.emplace(name, std::move(value));
    }
    return parsed;
}

std::uint32_t parse_unsigned(const std::string& flag, const std::string& text,
                             std::uint32_t minimum, std::uint32_t maximum) {
    const auto refuse = [&]() -> UsageError {
        return UsageError("--" + flag + " wants a whole number from " + std::to_string(minimum) +
                          " to " + std::to_string(maximum) + ", not " + quoted(text));
    };
    // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so only
    // digits may reach it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw refuse();
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > maximum || value < minimum) {
        throw refuse();
    }
    return static_cast<std::uint32_t>(value);
}

double parse_positive(const std::string& flag, const std::string& text) {
    char* end = nullptr;
    const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // The empty check must come first, since `end` is still null then. The others refuse trailing
    // text such as "5s", and the "inf" and "nan" that strtod accepts.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0.0) {
        throw UsageError("--" + flag + " wants a number above 0, not " + quoted(text));
    }
    return value;
}

std::chrono::milliseconds parse_seconds(const std::string& flag, const std::string& text) {
    const double seconds = parse_positive(flag, text);
    if (seconds > kMostSeconds) {
        throw UsageError("--" + flag + " wants at most " + std::to_string(int(kMostSeconds)) +
                         " seconds, not " + quoted(text));
    }
    // Rounds up so that a tiny positive time never becomes zero: 0.0001 s is 0.1 ms and gives 1
    // ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

double parse_rate(const std::string& flag, const std::string& text) {
    const double rate = parse_positive(flag, text);
    // Keeps the interval between messages, 1 / rate, within the same bound as a duration: a rate
    // of 1e-8 gives 0.1 here and is refused.
    if (rate * kMostSeconds < 1.0) {
        throw UsageError("--" + flag + " wants at least one message in " +
                         std::to_string(int(kMostSeconds)) + " seconds, not " + quoted(text));
    }
    return rate;
}

std::string parse_name(const std::string& flag, const std::string& text) {
    if (text.empty()) {
        throw UsageError("--" + flag + " wants a name, not an empty text");
    }
    return text;
}

std::string parse_choice(const std::string& flag, const std::string& text,
                         const std::vector<std::string>& choices) {
    // Collects the choices passed over, as "a or b", so the list is complete by the time none has
    // matched.
    std::string listed;
    for (const std::string& choice : choices) {
        if (text == choice) {
            return choice;
        }
        listed += (listed.empty() ? "" : " or ") + choice;
    }
    throw UsageError("--" + flag + " wants " + listed + ", not " + quoted(text));
}

std::string help_text(const std::string& verb, const std::string& synopsis,
                      const std::string& description, const std::vector<Flag>& flags,
                      const std::string& examples) {
    std::vector<std::string> names;
    std::size_t width = 0;
    for (const Flag& flag : flags) {
        names.push_back("  --" + flag.name +
                        (flag.value_name.empty() ? "" : " " + flag.value_name));
        // The widest left column must be known before any line is padded, hence the second loop;
        // with a widest of 14, every help text starts at column 16, counted from 0.
        width = std::max(width, names.back().size());
    }
    std::string text =
        "Usage: korvan " + verb + " " + synopsis + "\n\n" + description + "\n\nOptions:\n";
    for (std::size_t i = 0; i < flags.size(); ++i) {
        names[i].resize(width + 2, ' ');
        text += names[i] + flags[i].help + "\n";
    }
    if (!examples.empty()) {
        text += "\nExamples:\n" + examples;
    }
    return text;
}

}  // namespace cli
