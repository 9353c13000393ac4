#pragma once

// How long the last comparison with each branch took, kept beside the
// hashes (hash_cache.h): the comparison's work comes in a few large answers
// from the branch, so the next one can only say about how long it has left
// from the last. An estimate, nothing decides by it; losing the file loses
// only the estimate.

#include <optional>
#include <string>

namespace replication {

// The seconds the last comparison of `branch` (its settings file and
// group) took, from the kept hashes' folder; nothing when unknown.
std::optional<double> lastComparison(const std::string& branch);

// Keeps `seconds` as the last comparison of `branch`. Never throws: a
// failure costs only the estimate.
void keepComparison(const std::string& branch, double seconds);

}  // namespace replication
