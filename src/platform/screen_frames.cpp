#include "platform/screen_frames.h"

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/render.h"
#include "platform/serial_queue.h"

namespace rz::platform {

struct ScreenFrameWriter::State {
  SimulatedDesktop* desktop = nullptr;
  ScreenFrameOptions options;
  Scheduler* scheduler = nullptr;
  TaskRunner* runner = nullptr;
  SerialQueue queue{"com.rirerezudu.screen-frames"};
  uint64_t journalObserver = 0;

  std::mutex lock;
  bool alive = true;
  bool drawPending = false;
  TimerHandle timer;
  std::optional<Duration> lastDrawn;
  // Frames the queue is done with (one a newer frame replaced, or one not
  // written), drawn into again rather than allocated: a new screen-sized
  // image costs a page fault for each of its 1,300 pages. A spare over the
  // backdrop still kept differs from it only where its panels drew, and
  // only those pixels are put back.
  struct Spare {
    Bitmap image;
    uint64_t drawing = 0;
    PixelRect covered;
  };
  std::vector<Spare> spare;
  static constexpr std::size_t kSpareImages = 2;

  // Touched on the runner only: the screen under the panels as last drawn,
  // and which drawing of it that is.
  std::optional<ScreenScene> scene;
  std::shared_ptr<const Bitmap> backdrop;
  uint64_t backdropDrawing = 0;

  // Touched on the queue only: the last frame written, the drawing of the
  // backdrop under it and the pixels its panels covered.
  Bitmap lastWritten;
  uint64_t lastBackdrop = 0;
  PixelRect lastCovered;
  std::size_t written = 0;

  // Runner side: draw once the interval since the last drawing has passed.
  void schedule(const std::shared_ptr<State>& self) {
    std::lock_guard guard(lock);
    if (!alive || drawPending) return;
    drawPending = true;
    const Duration now = scheduler->clock().uptime();
    Duration delay{0};
    if (lastDrawn && *lastDrawn + options.minimumInterval > now) delay = *lastDrawn + options.minimumInterval - now;
    std::weak_ptr<State> weak = self;
    timer = scheduler->schedule(delay, *runner, [weak] {
      if (auto state = weak.lock()) state->draw(state);
    });
  }

  void draw(const std::shared_ptr<State>& self) {
    {
      std::lock_guard guard(lock);
      if (!alive) return;
      drawPending = false;
      lastDrawn = scheduler->clock().uptime();
    }
    // Most changes are the panels' (a word drawn, a bubble faded) or none
    // on screen (a pasteboard write, a key): the screen under the panels is
    // drawn again only when what it shows changed, and kept otherwise.
    ScreenScene now = screenScene(*desktop);
    if (!scene || !(*scene == now)) {
      backdrop = std::make_shared<const Bitmap>(renderScreenBackdrop(now, options.screenIndex));
      scene = std::move(now);
      ++backdropDrawing;
    }
    Bitmap image = backdropInSpare();
    const PixelRect covered = drawPanelsOver(image, *desktop, *scene, options.screenIndex);
    auto panels = describeVisiblePanels(*desktop);
    const double uptimeMs =
        std::chrono::duration<double, std::milli>(scheduler->clock().uptime()).count();
    // The wall time too, so that a frame can be placed among the diagnostic
    // log's records, which carry wall time only.
    const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               scheduler->clock().wallNow().time_since_epoch())
                               .count();
    std::weak_ptr<State> weak = self;
    queue.post([weak, image = std::move(image), panels = std::move(panels), uptimeMs, wallMs, covered,
                drawing = backdropDrawing]() mutable {
      if (auto state = weak.lock()) state->write(std::move(image), panels, uptimeMs, wallMs, drawing, covered);
    });
  }

  // The kept backdrop in a spare frame's pixels, or in new ones.
  Bitmap backdropInSpare() {
    std::optional<Spare> taken;
    {
      std::lock_guard guard(lock);
      if (!spare.empty()) {
        taken = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!taken) return *backdrop;
    Bitmap& image = taken->image;
    if (taken->drawing != backdropDrawing || image.width() != backdrop->width() ||
        image.height() != backdrop->height()) {
      image = *backdrop;  // into the spare's pixels when it has as many
      return std::move(image);
    }
    const PixelRect& c = taken->covered;
    const int left = std::max(0, c.x), right = std::min(image.width(), c.x + c.width);
    const int top = std::max(0, c.y), bottom = std::min(image.height(), c.y + c.height);
    for (int y = top; y < bottom && left < right; ++y) {
      const std::size_t start = std::size_t(y) * image.width() + left;
      std::copy_n(backdrop->data().begin() + start, right - left, image.data().begin() + start);
    }
    return std::move(image);
  }

  // Queue side: a frame drawn over backdrop `drawing`, its panels inside
  // `covered`, to draw into again.
  void giveBack(Bitmap image, uint64_t drawing, const PixelRect& covered) {
    if (image.empty()) return;
    std::lock_guard guard(lock);
    if (spare.size() < kSpareImages) spare.push_back({std::move(image), drawing, covered});
  }

  // Over the same backdrop, two frames can differ only where the panels of
  // either drew: those pixels alone are compared. Over a new one, all are.
  bool sameAsLastWritten(const Bitmap& image, uint64_t drawing, const PixelRect& covered) const {
    if (written == 0) return false;
    const PixelRect changed = drawing == lastBackdrop ? covered.united(lastCovered)
                                                      : PixelRect{0, 0, image.width(), image.height()};
    return image.samePixelsIn(lastWritten, changed);
  }

  void write(Bitmap image, const std::vector<DrawnPanel>& panels, double uptimeMs, int64_t wallMs,
             uint64_t drawing, const PixelRect& covered) {
    if (image.empty()) return;
    if (sameAsLastWritten(image, drawing, covered)) {
      giveBack(std::move(image), drawing, covered);
      return;
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06zu.png", written + 1);
    const auto path = std::filesystem::path(options.folder) / name;
    // Written aside and renamed into place: a process that ends mid-write
    // leaves no half image among the frames.
    const auto partial = std::filesystem::path(path).concat(".partial");
    std::string error;
    if (!image.writePNG(partial.string(), error)) {
      giveBack(std::move(image), drawing, covered);
      return;
    }
    std::error_code renamed;
    std::filesystem::rename(partial, path, renamed);
    if (renamed) {
      std::filesystem::remove(partial, renamed);
      giveBack(std::move(image), drawing, covered);
      return;
    }
    giveBack(std::exchange(lastWritten, std::move(image)), lastBackdrop, lastCovered);
    lastBackdrop = drawing;
    lastCovered = covered;
    ++written;
    nlohmann::json line{{"frame", name}, {"uptimeMs", uptimeMs}, {"wallMs", wallMs}};
    auto& list = line["panels"] = nlohmann::json::array();
    for (const auto& panel : panels) {
      list.push_back({{"identifier", panel.identifier},
                      {"frame", {panel.frame.origin.x, panel.frame.origin.y, panel.frame.size.width,
                                 panel.frame.size.height}},
                      {"alpha", panel.alpha},
                      {"texts", panel.texts}});
    }
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (FILE* index = std::fopen((std::filesystem::path(options.folder) / "frames.jsonl").c_str(), "a")) {
      std::fwrite(text.data(), 1, text.size(), index);
      std::fclose(index);
    }
  }
};

std::unique_ptr<ScreenFrameWriter> ScreenFrameWriter::make(SimulatedDesktop& desktop, ScreenFrameOptions options,
                                                           Scheduler& scheduler, TaskRunner& runner,
                                                           std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec || !std::filesystem::is_directory(options.folder)) {
    error = "cannot make the folder " + options.folder + (ec ? ": " + ec.message() : std::string());
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->desktop = &desktop;
  state->options = std::move(options);
  state->scheduler = &scheduler;
  state->runner = &runner;
  std::weak_ptr<State> weak = state;
  desktop.panels().setDisplayObserver([weak] {
    if (auto s = weak.lock()) s->schedule(s);
  });
  state->journalObserver = desktop.journal().addObserver([weak](const SideEffect&) {
    if (auto s = weak.lock()) s->schedule(s);
  });
  std::unique_ptr<ScreenFrameWriter> writer(new ScreenFrameWriter(state));
  writer->noteChange();  // the screen as it starts
  return writer;
}

ScreenFrameWriter::~ScreenFrameWriter() {
  state_->desktop->panels().setDisplayObserver(nullptr);
  state_->desktop->journal().removeObserver(state_->journalObserver);
  bool pending = false;
  {
    std::lock_guard guard(state_->lock);
    pending = state_->alive && state_->drawPending;
    state_->timer.cancel();
  }
  // A change still waiting for its interval is the screen as the run ends
  // (a bubble that was just hidden, say): draw it now rather than lose it.
  if (pending) state_->draw(state_);
  {
    std::lock_guard guard(state_->lock);
    state_->alive = false;
  }
  state_->queue.drain();
}

void ScreenFrameWriter::noteChange() { state_->schedule(state_); }

std::size_t ScreenFrameWriter::framesWritten() {
  std::size_t count = 0;
  state_->queue.sync([&] { count = state_->written; });
  return count;
}

}  // namespace rz::platform
