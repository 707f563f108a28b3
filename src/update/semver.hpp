#pragma once
// Semantic versions as release feeds write them: MAJOR.MINOR.PATCH with an
// optional pre-release after "-" and build metadata after "+". Only the order
// matters to the updater, so build metadata is read and then ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated identifiers; empty for a release.
  std::vector<std::string> pre;
};

Result<Version> parse_version(std::string_view text);

// Precedence: numbers in order, then a release above any of its
// pre-releases, then the pre-release identifiers one by one (numeric ones
// numerically and below alphanumeric ones, a shorter list first when all
// shared ones are equal).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace corvane::update
