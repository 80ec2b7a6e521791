// Per-destination partitions keep messages for one subscriber away from every other: a writer
// in `to/X` matches only the readers in `to/X` (and the monitors, in every partition), so a
// bystander never receives, filters or acknowledges them. A subscription addressed as X listens
// in `to/X` and in the default partition, where third-party writers, which use none, stay.
// Names with a wildcard character are kept out: a partition is a pattern in DDS, and `to/a*`
// would match every destination starting with `a`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvan::partitions {

// The partition of messages to `dest`.
std::string of(const std::string& dest);

// Whether messages to `dest` may have a partition of their own.
bool usable(const std::string& dest);

// The partitions of a subscription whose filter passes messages to `addressee` alone, or of one
// that takes more (no addressee): the default partition and `to/ADDRESSEE`, or every partition.
std::vector<std::string> of_subscription(const std::optional<std::string>& addressee);

}  // namespace korvan::partitions
