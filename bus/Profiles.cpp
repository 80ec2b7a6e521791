#include "Profiles.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <tinyxml2.h>

#include <fastrtps/xmlparser/XMLParserCommon.h>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "Dump.hpp"
#include "LogBridge.hpp"

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;
namespace xml = eprosima::fastrtps::xmlparser;

namespace korvan::profiles {
namespace {

[[noreturn]] void refuse(const std::string& file, const std::string& reason) {
    throw ProfileError("cannot use the Fast DDS profile " + dump::escape_text(file) + ": " +
                       reason);
}

void load_file(fdds::DomainParticipantFactory& factory, const std::string& file) {
    if (file.empty()) {
        refuse("''", std::string(xml::DEFAULT_FASTRTPS_ENV_VARIABLE) + " is set but empty");
    }
    {
        std::ifstream readable(file);
        if (!readable) {
            refuse(file, std::strerror(errno));
        }
    }
    // Fast DDS reports a file that does not parse only as "Error opening", without tinyxml2's
    // reason (and not at all for DEFAULT_FASTRTPS_PROFILES.xml); its own parser is tinyxml2, so
    // the same parse gives the line and what is wrong there.
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        refuse(file, std::string("not well-formed XML: ") + document.ErrorStr());
    }
    ReturnCode_t loaded = ReturnCode_t::RETCODE_OK;
    const auto errors = collect_log_errors([&] { loaded = factory.load_XML_profiles_file(file); });
    if (loaded != ReturnCode_t::RETCODE_OK) {
        // Fast DDS logs the fault first, then each enclosing element that failed with it.
        const std::string reason = errors.empty() ? "" : errors.front();
        refuse(file, reason.empty() ? "Fast DDS refused it without saying why" : reason);
    }
}

}  // namespace

void load(fdds::DomainParticipantFactory& factory) {
    if (const char* named = std::getenv(xml::DEFAULT_FASTRTPS_ENV_VARIABLE)) {
        load_file(factory, named);
    }
    const char* skip = std::getenv(xml::SKIP_DEFAULT_XML_FILE);
    if (skip == nullptr || skip[0] != '1') {
        std::ifstream present(xml::DEFAULT_FASTRTPS_PROFILES);
        if (present || errno != ENOENT) {
            load_file(factory, xml::DEFAULT_FASTRTPS_PROFILES);
        }
    }
    // Fast DDS has the files it would load by itself now; this only marks them as loaded.
    factory.load_profiles();
}

}  // namespace korvan::profiles
