// korvan completion: what the build makes from the verbs' own tables, so that nothing about the
// command line is kept twice: the bash completion script, and the verbs for their man pages.
#include <string>

#include "Dump.hpp"
#include "Verbs.hpp"

namespace cli {
namespace {

// The words a flag's value can be, when its value name lists them ("Command|Telemetry").
std::string choices_of(const Flag& flag) {
    // Both tests must hold before a value name counts as a list: it has a bar, and it is made of
    // nothing but letters and bars. "Command|Telemetry" becomes "Command Telemetry", while
    // "NAME[,NAME...]" fails on its brackets and "ADDRESS" for want of a bar.
    if (flag.value_name.find('|') == std::string::npos ||
        flag.value_name.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz|") != std::string::npos) {
        // Empty means "no list", and case_of_verb then goes on to ask whether the value is a path.
        return "";
    }
    std::string words = flag.value_name;
    for (char& c : words) {
        if (c == '|') c = ' ';
    }
    return words;
}

// rfind from position 0 can match only at the very start, so this is a prefix test: "PATH..."
// passes and "[PATH]" does not. case_of_verb asks it of a flag's value name and of a verb's whole
// synopsis.
bool takes_path(const std::string& value_name) {
    return value_name.rfind("PATH", 0) == 0 || value_name.rfind("FILE", 0) == 0;
}

// Writes one verb's arm of the script's outer case. Inside it, an inner case on $prev answers for
// the value of a flag just typed and returns; only when no arm there matches does the script go on
// to offer flags or positionals.
std::string case_of_verb(const Verb& verb) {
    std::string flags, file_flags, choice_cases, value_flags;
    for (const Flag& flag : verb.flags) {
        // The inner parentheses make a std::string of the name first, which the separator, a plain
        // C string, can then be added to.
        flags += (flags.empty() ? "" : " ") + ("--" + flag.name);
        // A flag without a value leaves the next word free, so it is offered but gets no arm on
        // $prev.
        if (flag.value_name.empty()) {
            continue;
        }
        // Flags with choices get an arm each, since their words differ. Path flags and plain value
        // flags share one arm of each sort, their names joined by bars: two path flags "in" and
        // "out" give "--in|--out)".
        if (const std::string choices = choices_of(flag); !choices.empty()) {
            choice_cases += "                --" + flag.name + ") COMPREPLY=($(compgen -W \"" +
                            choices + "\" -- \"$cur\")); return ;;\n";
        } else if (takes_path(flag.value_name)) {
            file_flags += (file_flags.empty() ? "--" : "|--") + flag.name;
        } else {
            value_flags += (value_flags.empty() ? "--" : "|--") + flag.name;
        }
    }
    std::string text = "        " + verb.name + ")\n            case \"$prev\" in\n" + choice_cases;
    // An arm with no pattern would be a syntax error in bash and would break the whole script, so
    // each shared arm is written only when it has a flag. An inner case with no arms at all is
    // valid.
    if (!file_flags.empty()) {
        text += "                " + file_flags + ") _korvan_paths \"$cur\"; return ;;\n";
    }
    if (!value_flags.empty()) {
        // A name, a number or a text: nothing to offer.
        text += "                " + value_flags + ") return ;;\n";
    }
    text += "            esac\n";
    // The synopsis is judged by how it begins, so a verb whose synopsis starts with "[FLAGS]" gets
    // no completion of its positionals, even if a path follows.
    const bool file_positional = verb.takes_positionals && takes_path(verb.synopsis);
    const bool topic_positional = verb.takes_positionals && verb.synopsis.rfind("TOPIC", 0) == 0;
    const bool any_positional = file_positional || topic_positional;
    // A verb with positionals to offer lists its flags only for a word that begins with a dash.
    // For the others, "|| true" makes the condition hold for any word, so a Tab on an empty word
    // lists the flags, and no else branch is needed.
    text += "            if [[ $cur == -* ]]" + std::string(any_positional ? "" : " || true") +
            "; then\n" + "                COMPREPLY=($(compgen -W \"" + flags +
            "\" -- \"$cur\"))\n";
    if (file_positional) {
        text += "            else\n                _korvan_paths \"$cur\"\n";
    } else if (topic_positional) {
        // The topics are taken from the value name of the topic flag, so a positional topic and
        // the flag's value offer the same words.
        text += "            else\n                COMPREPLY=($(compgen -W \"" +
                choices_of(topic_flag("")) + "\" -- \"$cur\"))\n";
    }
    text += "            fi\n            ;;\n";
    return text;
}

// Names and flags go into the script inside double quotes or as case patterns without escaping, so
// they must be plain words that the shell does not expand.
std::string bash_completion() {
    std::string verbs;
    std::string cases;
    for (const Verb& verb : all_verbs()) {
        // A hidden verb is left out of both the list of words and the cases, so the script never
        // offers it or its flags.
        if (verb.hidden) {
            continue;
        }
        // The space after each name also parts the last one from "help --help --version", which
        // follows it in the script.
        verbs += verb.name + " ";
        cases += case_of_verb(verb);
    }
    // The = handling comes before the cases because they look at $prev. For "--topic=Com" bash
    // gives the words --topic, = and Com, so prev moves back two words to --topic while cur stays
    // Com. Right after the = itself, prev is --topic already and only cur is emptied. Word 1 is
    // the verb, and it and the word after help return before any verb's case is reached.
    return "# bash completion for korvan, made by `korvan completion` from its own flag tables.\n"
           "\n"
           "# The paths that begin with $1, each one word whatever spaces it holds and a "
           "directory's\n"
           "# with its slash, for bash to quote as file names.\n"
           "_korvan_paths() {\n"
           "    local path\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    while IFS= read -r path; do\n"
           "        [[ -d $path ]] && path+=/\n"
           "        COMPREPLY+=(\"$path\")\n"
           "    done < <(compgen -f -- \"$1\")\n"
           "    # Into a directory, the next name follows without a space.\n"
           "    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then\n"
           "        compopt -o nospace 2>/dev/null\n"
           "    fi\n"
           "}\n"
           "\n"
           "_korvan() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "    COMPREPLY=()\n"
           "    # bash makes the = of --flag=value a word of its own: complete the value as after\n"
           "    # --flag value.\n"
           "    if [[ $cur == = ]]; then\n"
           "        cur=\n"
           "    elif [[ $prev == = ]]; then\n"
           "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
           "    fi\n"
           "    if ((COMP_CWORD == 1)); then\n"
           "        COMPREPLY=($(compgen -W \"" +
           verbs +
           "help --help --version\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    if [[ ${COMP_WORDS[1]} == help ]]; then\n"
           "        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W \"" +
           verbs +
           "\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    case ${COMP_WORDS[1]} in\n" +
           cases +
           "    esac\n"
           "}\n"
           "complete -F _korvan korvan\n";
}

// One line per verb, with a tab between name and summary, for a program to split; a tab or line
// break inside a summary would upset that reader.
std::string verb_list() {
    std::string text;
    for (const Verb& verb : all_verbs()) {
        if (!verb.hidden) {
            text += verb.name + "\t" + verb.summary + "\n";
        }
    }
    return text;
}

// Both the check of the flags and the making of the text happen here, so a usage error is thrown
// before the returned function runs.
PreparedVerb prepare_completion(const Arguments& arguments) {
    if (arguments.has("verbs") && arguments.has("man-sections")) {
        throw UsageError("give --verbs or --man-sections, not both");
    }
    const std::string text = arguments.has("verbs")          ? verb_list()
                             : arguments.has("man-sections") ? man_sections()
                                                             : bash_completion();
    // The text is captured by copy because the local ends with this call, while the returned
    // function runs later.
    return [text](korvan::Cancellation&) {
        dump::write_stdout(text);
        return kDone;
    };
}

}  // namespace

// prepare_completion asks for these flags by name, so a rename here must be made there too. The
// empty second field of a flag says that it takes no value, which is how case_of_verb reads it.
Verb completion_verb() {
    return {
        "completion",
        "print the bash completion script",
        "[--verbs | --man-sections]",
        "Prints a bash completion script for korvan, made from the same flag tables that read\n"
        "the command line; with --verbs, each verb and its summary, a tab between, and with\n"
        "--man-sections the exit statuses and environment, for the man pages. The build runs\n"
        "it; nothing joins the bus.",
        "  korvan completion > /usr/share/bash-completion/completions/korvan\n"
        "      install the completion\n",
        {{"verbs", "", "list the verbs and their summaries instead"},
         {"man-sections", "", "print the man pages' EXIT STATUS and ENVIRONMENT instead"},
         {"help", "", "show this text"}},
        false,
        prepare_completion,
        true,
    };
}

}  // namespace cli
