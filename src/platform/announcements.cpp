/*
 * Keeps a bounded history of posted announcements for reading back and passes each one on to a
 * journal, either its own or the caller's.
 */
#include "platform/announcements.h"

namespace rz::platform {

Announcements::Announcements() : ownJournal_(std::make_unique<SideEffectJournal>()), journal_(*ownJournal_) {}

// The caller's journal is held by reference and must outlive this object; ownJournal_ stays null.
Announcements::Announcements(SideEffectJournal& journal) : journal_(journal) {}

Announcements::~Announcements() = default;

void Announcements::post(Announcement announcement) {
  // Copied out first, because the announcement is moved into posted_ below.
  std::map<std::string, std::string> fields{{"element", announcement.element},
                                            {"priority", std::to_string(static_cast<int>(announcement.priority))},
                                            {"text", announcement.text}};
  {
    std::lock_guard guard(mutex_);
    posted_.push_back(std::move(announcement));
    if (posted_.size() > kMaxKept) posted_.pop_front();
  }
  journal_.record(kJournalKind, std::move(fields));
}

std::vector<Announcement> Announcements::posted() const {
  std::lock_guard guard(mutex_);
  return {posted_.begin(), posted_.end()};
}

std::vector<std::string> Announcements::texts() const {
  std::vector<std::string> texts;
  // posted() returns a copy, so moving the texts out leaves the history intact.
  for (auto& announcement : posted()) texts.push_back(std::move(announcement.text));
  return texts;
}

}  // namespace rz::platform
