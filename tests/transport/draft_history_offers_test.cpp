// The draft's history offers: an offer is kept only while the owner shows
// it, a withdrawal reaches the owner even with nothing kept, and a new
// binding forgets everything the previous one learnt.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speechstream/SpeechStreamErrors.h"
#include "transport/DraftHistoryOffers.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

// Runs DraftHistoryOffers against an owner that records each undo and redo call and answers with a
// flag the test sets. An offer goes out through a callback, and the returned flag decides whether
// the getters report it afterwards. The recorded calls then show what the owner was told, with an
// empty optional standing for a withdrawal. The last test first fills the state through decoding,
// enabling and offering, since a new binding can only be seen to clear what was set.
struct Owner {
  bool showsUndo = true;
  bool showsRedo = true;
  std::vector<std::optional<CorrectionUndoOffer>> undoCalls;
  std::vector<std::optional<DraftRedoOffer>> redoCalls;

  // Both callbacks capture this owner by address, so it must outlive the returned object and stay
  // where it is. They read the flags at call time, so a test can change the answer between two
  // offers.
  DraftHistoryOffers offers() {
    return DraftHistoryOffers(
        [this](const std::optional<CorrectionUndoOffer>& offer) {
          undoCalls.push_back(offer);
          return showsUndo;
        },
        [this](const std::optional<DraftRedoOffer>& offer) {
          redoCalls.push_back(offer);
          return showsRedo;
        });
  }
};

CorrectionUndoOffer undoOffer(uint64_t id) { return {CorrectionUndo{id, "before", "after"}, 9, 1.5}; }

TEST(DraftHistoryOffersTest, AnOfferIsKeptOnlyWhileTheOwnerShowsIt) {
  struct Case {
    const char* name;
    bool showsUndo, showsRedo;
  };
  for (const auto& c : std::vector<Case>{{"both shown", true, true},
                                         {"undo refused", false, true},
                                         {"redo refused", true, false},
                                         {"both refused", false, false}}) {
    SCOPED_TRACE(c.name);
    Owner owner{c.showsUndo, c.showsRedo};
    auto offers = owner.offers();
    offers.offerUndo(undoOffer(3));
    offers.offerRedo(DraftRedoOffer{"redo-id", 9});
    // Undo and redo are kept independently: with "undo refused" the undo offer is empty while the
    // redo offer remains.
    EXPECT_EQ(offers.historyOffer().has_value(), c.showsUndo);
    EXPECT_EQ(offers.redoOffer().has_value(), c.showsRedo);
    // The owner is asked once per offer, even when it refuses.
    ASSERT_EQ(owner.undoCalls.size(), 1u);
    EXPECT_EQ(owner.undoCalls[0], undoOffer(3));
    ASSERT_EQ(owner.redoCalls.size(), 1u);

    // A refusal after a shown offer drops the kept one too.
    owner.showsUndo = false;
    offers.offerUndo(undoOffer(4));
    EXPECT_FALSE(offers.historyOffer());
  }
}

TEST(DraftHistoryOffersTest, WithdrawingTellsTheOwnerAndForgets) {
  Owner owner;
  auto offers = owner.offers();
  offers.offerUndo(undoOffer(3));
  offers.offerRedo(DraftRedoOffer{"redo-id", 9});
  offers.withdrawUndo();
  offers.withdrawRedo();
  EXPECT_FALSE(offers.historyOffer());
  EXPECT_FALSE(offers.redoOffer());
  ASSERT_EQ(owner.undoCalls.size(), 2u);
  // Call 0 was the offer itself; call 1 is the withdrawal.
  EXPECT_EQ(owner.undoCalls[1], std::nullopt);
  ASSERT_EQ(owner.redoCalls.size(), 2u);
  EXPECT_EQ(owner.redoCalls[1], std::nullopt);

  // Passing an offer through keeps nothing.
  EXPECT_TRUE(offers.showUndo(undoOffer(5)));
  EXPECT_FALSE(offers.historyOffer());
}

TEST(DraftHistoryOffersTest, WithoutAnOwnerNothingIsShownOrKept) {
  // Calling an empty std::function throws, so the calls below also check that missing callbacks
  // are never invoked.
  DraftHistoryOffers offers({}, {});
  offers.offerUndo(undoOffer(3));
  offers.offerRedo(DraftRedoOffer{"redo-id", 9});
  EXPECT_FALSE(offers.historyOffer());
  EXPECT_FALSE(offers.redoOffer());
  EXPECT_FALSE(offers.showUndo(std::nullopt));
  offers.withdrawUndo();
  offers.rebind();
}

TEST(DraftHistoryOffersTest, ANewBindingForgetsTheLastOne) {
  Owner owner;
  auto offers = owner.offers();
  ServerDictationSnapshot::History history;
  history.serial = 1;
  history.ids = {1};
  // Entry 1 arrives with its text here, because the later history names only its id.
  history.entries = {ServerDictationSnapshot::History::Entry{1, std::nullopt, 0, 0, "one", {}}};
  history.current = {0, 0, "one two"};
  (void)offers.decode(history, "");
  // Sets what the rebind must clear, so the checks after it cannot pass on untouched defaults.
  offers.enable();
  offers.setLastAvailable(true);
  offers.offerUndo(undoOffer(1));
  offers.offerRedo(DraftRedoOffer{"redo-id", 9});
  // The entry is kept: a history may name it without its text...
  auto named = history;
  named.entries.clear();
  ASSERT_EQ(offers.decode(named, "").entries.size(), 1u);

  offers.rebind();
  // ...but not once the binding it came on is gone.
  EXPECT_EQ(test::failure([&] { (void)offers.decode(named, ""); }), SpeechStreamSessionError::Kind::malformedEvent);
  EXPECT_FALSE(offers.historyEnabled());
  EXPECT_FALSE(offers.lastHistoryAvailable());
  EXPECT_FALSE(offers.historyOffer());
  EXPECT_FALSE(offers.redoOffer());
  // The last recorded call was offer 1 until the rebind, which withdraws both offers through the
  // owner as well as forgetting them.
  EXPECT_EQ(owner.undoCalls.back(), std::nullopt);
  EXPECT_EQ(owner.redoCalls.back(), std::nullopt);
}

}  // namespace
}  // namespace rz
