#include "Profiles.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <tinyxml2.h>

#include "Dump.hpp"
#include "FastDds.hpp"
#include "LogBridge.hpp"

namespace fdds = eprosima::fastdds::dds;

namespace korvan::profiles {
namespace {

[[noreturn]] void refuse(const std::string& file, const std::string& reason) {
    throw ProfileError("cannot use the Fast DDS profile " + dump::escape_text(file) + ": " +
                       reason);
}

void load_file(fdds::DomainParticipantFactory& factory, const std::string& file,
               const std::string& variable = "") {
    if (file.empty()) {
        refuse("''", variable + " is set but empty");
    }
    {
        std::ifstream readable(file);
        if (!readable) {
            refuse(file, std::strerror(errno));
        }
    }
    // Fast DDS reports a file that does not parse only as "Error opening", without tinyxml2's
    // reason (and not at all for the working directory's default file); its own parser is tinyxml2,
    // so the same parse gives the line and what is wrong there.
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        refuse(file, std::string("not well-formed XML: ") + document.ErrorStr());
    }
    dds::ReturnCode loaded = dds::kOk;
    const auto errors = collect_log_errors([&] { loaded = factory.load_XML_profiles_file(file); });
    if (loaded != dds::kOk) {
        // Fast DDS logs the fault first, then each enclosing element that failed with it.
        const std::string reason = errors.empty() ? "" : errors.front();
        refuse(file, reason.empty() ? "Fast DDS refused it without saying why" : reason);
    }
}

}  // namespace

void load(fdds::DomainParticipantFactory& factory) {
    std::set<std::string> loaded;
    for (const auto& variable : dds::profile_variables()) {
        const char* named = std::getenv(variable.c_str());
        if (named != nullptr && loaded.insert(named).second) {
            load_file(factory, named, variable);
        }
    }
    const char* skip = std::getenv(dds::kSkipDefaultProfilesVariable);
    if (skip == nullptr || skip[0] != '1') {
        for (const auto& file : dds::default_profile_files()) {
            std::ifstream present(file);
            if ((present || errno != ENOENT) && loaded.insert(file).second) {
                load_file(factory, file);
            }
        }
    }
    // Fast DDS has the files it would load by itself now; this only marks them as loaded.
    factory.load_profiles();
}

}  // namespace korvan::profiles
