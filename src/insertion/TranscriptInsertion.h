#pragma once
// Records of a prepared transcript paste (fields of the coordinator's
// prepared paste). Their content is filled in by insertion.

#include <cstdint>
#include <optional>
#include <string>

namespace rz {

// What will be inserted, after spacing and capitalisation are fitted to the
// text around the insertion point.
struct TranscriptInsertionPlan {
  std::string text;
};

}  // namespace rz
