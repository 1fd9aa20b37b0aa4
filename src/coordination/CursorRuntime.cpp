// The cursor runtime's pieces that the coordinator installs.

#include "accessibility/HybridDetector.h"
#include "coordination/DictationCoordination.h"

namespace rz {

// The detector's sampling arrives with the target model; installing it now
// makes the cursor runtime count as started, so a second start does nothing.
void DictationCoordination::installDetector(bool) {
  if (!detector) detector = std::make_shared<HybridDetector>();
}

}  // namespace rz
