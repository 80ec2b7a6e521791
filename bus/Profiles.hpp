// The Fast DDS XML profiles an operator gives, checked before a participant is made from them.
// Fast DDS itself logs a profile it cannot read or use (or, for the working directory's default
// file, says nothing at all) and goes on with its built-in defaults, so a mistyped profile would
// leave a service running on settings nobody chose: here it is a failure that names the file.
#pragma once

#include <stdexcept>
#include <string>

namespace eprosima::fastdds::dds {
class DomainParticipantFactory;
}

namespace korvan::profiles {

class ProfileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads the profiles Fast DDS would read by itself: the file FASTRTPS_DEFAULT_PROFILES_FILE (or
// FASTDDS_DEFAULT_PROFILES_FILE) names, and DEFAULT_FASTRTPS_PROFILES.xml (or
// DEFAULT_FASTDDS_PROFILES.xml) in the working directory if there is one (unless
// SKIP_DEFAULT_XML_FILE=1). Throws ProfileError naming the file and the reason when one cannot
// be read, does not parse, or holds something Fast DDS refuses, such as a participant that names
// a transport no descriptor defines.
void load(eprosima::fastdds::dds::DomainParticipantFactory& factory);

}  // namespace korvan::profiles
