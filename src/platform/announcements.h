#pragma once
// Accessibility announcements: a text the helper asks the screen reader to
// speak now, with a priority, the way posting the announcement-requested
// notification on an element (or on the application) does on the target
// platform. Nothing is spoken here. Every announcement is kept, in order,
// for tests to read, and journalled as "accessibilityAnnouncement" with
// "element" (where it was posted), "priority" (its number) and "text".
//
// Each simulated desktop (desktop.h) has one, journalling into the desktop's
// journal; one made on its own journals into a journal of its own.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/side_effects.h"

namespace rz::platform {

// The values the platform's priority key takes.
enum class AnnouncementPriority : int { low = 10, medium = 50, high = 90 };

struct Announcement {
  // What the screen reader is asked to say.
  std::string text;
  AnnouncementPriority priority = AnnouncementPriority::medium;
  // The element it was posted on (a view's identifier), or
  // `kApplicationElement` for the application object.
  std::string element;

  bool operator==(const Announcement&) const = default;
};

class Announcements {
 public:
  static constexpr const char* kApplicationElement = "application";
  static constexpr const char* kJournalKind = "accessibilityAnnouncement";
  // The newest this many stay readable; the journal gets every one.
  static constexpr std::size_t kMaxKept = 1000;

  Announcements();
  explicit Announcements(SideEffectJournal& journal);
  ~Announcements();
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  void post(Announcement announcement);
  // Oldest first.
  std::vector<Announcement> posted() const;
  // The texts alone, oldest first.
  std::vector<std::string> texts() const;

 private:
  std::unique_ptr<SideEffectJournal> ownJournal_;
  SideEffectJournal& journal_;
  mutable std::mutex mutex_;
  std::deque<Announcement> posted_;
};

}  // namespace rz::platform
