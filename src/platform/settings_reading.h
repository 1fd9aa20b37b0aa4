#pragma once
// Several settings reads taken as one (settings_store.h holds the stores).
//
// Thread safety: a reading belongs to the thread that made it.

namespace rz::platform {

// Reads made on this thread while one lives (of any store) take one look at
// what changed in the stores' folders, at the first of them, so several
// values read for one answer come from the same moment: a write another
// process finished before the first read is seen, one finished during the
// reading may be seen only by the next, and one this thread makes (through
// any store) by the reads after it. Nested ones join the outermost.
class SettingsReading {
 public:
  SettingsReading();
  ~SettingsReading();
  SettingsReading(const SettingsReading&) = delete;
  SettingsReading& operator=(const SettingsReading&) = delete;
};

}  // namespace rz::platform
