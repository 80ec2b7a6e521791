#include "Partitions.hpp"

namespace korvan::partitions {

std::string of(const std::string& dest) {
    return "to/" + dest;
}

bool usable(const std::string& dest) {
    return !dest.empty() && dest.find_first_of("*?[]\\") == std::string::npos;
}

// A DDS wildcard matches named partitions only, so a subscription in every partition names the
// default one too.
std::vector<std::string> of_subscription(const std::optional<std::string>& addressee) {
    if (addressee && usable(*addressee)) {
        return {"", of(*addressee)};
    }
    return {"", "*"};
}

}  // namespace korvan::partitions
