#include "coordination/CursorMessagePresentation.h"

namespace rz {

// The onboarding handling arrives with the dictation flow; until then the
// presentation keeps what the launch decided.
void CursorMessagePresentation::setOnboardingCursorPresentation(bool, const std::string&) {}

}  // namespace rz
