#pragma once
// A transcript reviewer that never answers: a recording review with it
// keeps its local draft and asks for rewrites that never come back.
//
// Any thread (it does nothing).

#include <functional>
#include <vector>

#include "transcript/TranscriptReviewing.h"

namespace rz::test {

class SilentReviewer final : public TranscriptReviewing {
 public:
  void review(const SpeculativeTranscriptRewriteRequest&, const std::vector<ProtectedCorrection>&,
              std::function<bool()>, TranscriptReviewContext, Completion) override {}
};

}  // namespace rz::test
