// The rewrite reviewer's error vocabulary: the user-facing description of
// each case and the name the feedback trace records it by.

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "platform/native_error.h"
#include "reporting/DictationFeedback.h"
#include "transcript/TranscriptReviewing.h"

namespace rz {
namespace {

// The status given to httpStatus has to show up in both texts: 429 gives "HTTP 429" in the
// description and "httpStatus(429)" in the trace code. The other cases carry no value, so their
// code is the bare case name.
TEST(TranscriptRewriteErrorTest, DescriptionsAndTraceCodes) {
  struct Case {
    TranscriptRewriteError error;
    const char* description;
    const char* code;
  };
  const std::vector<Case> cases = {
      {TranscriptRewriteError::httpStatus(429), "Transcript rewriting returned HTTP 429.", "httpStatus(429)"},
      {TranscriptRewriteError::notConfigured(), "Transcript rewriting is not configured.", "notConfigured"},
      {TranscriptRewriteError::invalidInput(), "The transcript evidence was not valid.", "invalidInput"},
      {TranscriptRewriteError::invalidOutput(), "The transcript rewrite was not usable.", "invalidOutput"},
      {TranscriptRewriteError::routeUnverified(), "The transcript rewrite route could not be verified.",
       "routeUnverified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(c.error.what(), c.description);
    // errorCode receives only an exception_ptr, so it has to recover the concrete error type from
    // the pointer before it can name the case.
    EXPECT_EQ(DictationFeedbackTrace::errorCode(std::make_exception_ptr(c.error)), c.code);
  }
}

// The last two cases cover the fallback. A thrown std::string does not derive from std::exception,
// and a null exception_ptr must not be rethrown, so both have to end in "rz.error:0" without
// relying on what().
TEST(TranscriptRewriteErrorTest, OtherErrorsAreNamedByTheirNativeDomainAndCode) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string code;
  };
  // Darwin numbers ECONNREFUSED 61 while Linux numbers it 111, so on Linux the posix case holds
  // only if the value is translated.
  const std::vector<Case> cases = {
      {"spoken correction",
       std::make_exception_ptr(SpokenCorrectionFailure(SpokenCorrectionError::invalidCorrectionEvidence)),
       "invalidCorrectionEvidence"},
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), "cancelled"},
      {"posix", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))),
       "NSPOSIXErrorDomain:61"},
      {"native", std::make_exception_ptr(platform::NativeErrorException({"NSURLErrorDomain", -1001, "", nullptr})),
       "NSURLErrorDomain:-1001"},
      {"anything else", std::make_exception_ptr(std::string("thrown text")), "rz.error:0"},
      {"nothing", nullptr, "rz.error:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DictationFeedbackTrace::errorCode(c.error), c.code);
  }
}

}  // namespace
}  // namespace rz
