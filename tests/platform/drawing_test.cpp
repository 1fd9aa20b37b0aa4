// The drawing layer: text measured by Pango, views and panels rendered by
// Cairo and checked by regions of pixels, the screen of the simulated
// desktop with its windows, the appearance and display settings, layer
// animations on virtual time, and the PNG frames of a whole-process run.

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/user_input.h"
#include "platform/render.h"
#include "platform/scenario.h"
#include "platform/text_layout.h"
#include "support/editor_desktop.h"
#include "support/temp_home.h"
#include "support/test_world.h"

// Every thread this test program starts, counted on its way to the C
// library: Pango starts its fontconfig work on threads of its own, which no
// other interface shows.
namespace {
std::atomic<int> threadsStarted{0};
}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*start)(void*), void* __restrict argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  threadsStarted.fetch_add(1);
  return create(thread, attributes, start, argument);
}

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// The share of pixels in a region (image coordinates, rows from the top)
// that satisfy `test`.
template <typename Test>
double share(const Bitmap& image, int x0, int y0, int x1, int y1, Test test) {
  int hits = 0, total = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      ++total;
      if (test(image.pixel(x, y))) ++hits;
    }
  }
  return total ? double(hits) / total : 0;
}

bool near(const Color& a, const Color& b, double tolerance = 0.03) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance && std::abs(a.alpha - b.alpha) <= tolerance;
}

bool dark(const Color& c) { return c.alpha > 0.5 && c.red + c.green + c.blue < 1.2; }

TEST(TextMeasurement, WidthsFollowTextWeightAndSize) {
  const auto regular = measureText("Dictation", Font::system(20));
  const auto semibold = measureText("Dictation", Font::system(20, FontWeight::semibold));
  const auto small = measureText("Dictation", Font::system(10));
  EXPECT_GT(regular.width, 60);
  EXPECT_LT(regular.width, 140);
  EXPECT_GT(semibold.width, regular.width) << "semibold draws the bold face";
  EXPECT_NEAR(small.width * 2, regular.width, 1.0) << "unhinted metrics scale with the size";
  EXPECT_NEAR(regular.ascender + regular.descender, regular.height, 1e-9);
  EXPECT_GT(regular.height, 20);

  // The same text twice measures the same, the second time from the kept results.
  const auto hits = cachedMeasurementHits();
  EXPECT_EQ(measureText("Dictation", Font::system(20)).width, regular.width);
  EXPECT_GT(cachedMeasurementHits(), hits);

  EXPECT_EQ(measureText("", Font::system(20)).width, 0);
  EXPECT_GT(measureText("", Font::system(20)).height, 0) << "an empty line still has a height";
  const auto tiny = measureText("word", Font::system(-3));
  EXPECT_EQ(tiny.width, measureText("word", Font::system(0.1)).width) << "sizes below 0.1 measure as 0.1";
  EXPECT_EQ(measureText("word", Font::system(std::numeric_limits<double>::quiet_NaN())).width, tiny.width);
  EXPECT_GT(measureText("0000", Font::monospacedSystem(13)).width, 0);
}

// A size never asked for before loads no fonts: no fontconfig work starts
// on a thread of Pango's when a line is fitted to a width or a panel
// shrinks by frames, measured or drawn.
TEST(TextMeasurement, NewSizesStartNoThreadOnceAWeightWasUsed) {
  const std::vector<Font> fonts = {Font::system(13), Font::system(13, FontWeight::medium),
                                   Font::system(13, FontWeight::semibold), Font::system(13, FontWeight::bold),
                                   Font::monospacedSystem(13)};
  auto root = View::make({{0, 0}, {240, 60}});
  auto label = TextField::labelWithString("");
  label->frame = {{0, 0}, {240, 60}};
  root->addSubview(label);
  for (const auto& font : fonts) {  // each weight once, measured and drawn
    label->font = font;
    label->text = "Warm " + std::to_string(int(font.weight));
    measureText(label->text, font);
    renderView(*root);
  }
  {  // a thread of the program's own is counted
    const int before = threadsStarted.load();
    std::thread([] {}).join();
    ASSERT_EQ(threadsStarted.load(), before + 1);
  }

  const int before = threadsStarted.load();
  for (int step = 0; step < 12; ++step) {
    for (auto font : fonts) {
      font.pointSize = 9.37 + step * 2.71;
      label->font = font;
      label->text = "Fitted line " + std::to_string(step);
      EXPECT_GT(measureText(label->text, font).width, 0);
      renderView(*root);
    }
  }
  EXPECT_EQ(threadsStarted.load(), before) << "a new size loaded fonts anew";
}

// The first measurement of a process loads every face the panels' family
// draws: a bubble that shows later, in any weight and size, starts no
// thread. Run in a process of its own, where nothing measured before.
TEST(TextMeasurement, AfterTheFirstMeasurementNoWeightOfThePanelsFontStartsAThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto measureThenShowEveryWeight = [] {
    measureText("Hold to dictate", Font::system(13, FontWeight::medium));
    const int before = threadsStarted.load();
    auto root = View::make({{0, 0}, {240, 60}});
    auto label = TextField::labelWithString("Hello there");
    label->frame = {{0, 0}, {240, 60}};
    root->addSubview(label);
    for (const FontWeight weight : {FontWeight::semibold, FontWeight::regular, FontWeight::bold, FontWeight::medium}) {
      for (const double size : {20.0, 33.54, 13.0}) {
        label->font = Font::system(size, weight);
        measureText(label->text, label->font);
        measureText("", label->font);  // an empty label is one line high
        renderView(*root);
      }
    }
    std::_Exit(std::min(threadsStarted.load() - before, 100));
  };
  EXPECT_EXIT(measureThenShowEveryWeight(), testing::ExitedWithCode(0), "")
      << "the exit code counts the threads started";
}

// A text measured at many sizes (a line fitted to a width by halving) is
// laid out once; each size is that layout scaled, as wide as the size says.
TEST(TextMeasurement, ATextMeasuredAtManySizesIsLaidOutOnce) {
  const std::string text = "Fitted at many sizes";
  const Font font = Font::system(20, FontWeight::semibold);
  const auto whole = measureText(text, font);
  const auto hits = cachedMeasurementHits();
  for (double scale : {0.5, 0.25, 0.375, 0.3125, 0.34375, 1.6180339}) {
    SCOPED_TRACE(scale);
    const auto scaled = measureText(text, Font::system(20 * scale, FontWeight::semibold));
    EXPECT_NEAR(scaled.width, whole.width * scale, 1e-9);
    EXPECT_NEAR(scaled.height, whole.height * scale, 1e-9);
    EXPECT_NEAR(scaled.ascender, whole.ascender * scale, 1e-9);
  }
  EXPECT_EQ(cachedMeasurementHits() - hits, 6u);
  // Another weight or family is measured for itself.
  EXPECT_LT(measureText(text, Font::system(20 * 0.5, FontWeight::regular)).width, whole.width * 0.5);
  EXPECT_NE(measureText(text, Font::monospacedSystem(10, FontWeight::semibold)).width, whole.width * 0.5);
}

// Fontconfig is set up with the design family's folder alone: no rule file
// of the machine is parsed, and no font from elsewhere can stand in for a
// glyph and change a measurement.
TEST(TextMeasurement, FontsComeFromTheDesignFamilyAlone) {
  if (std::getenv("FONTCONFIG_FILE") || std::getenv("FONTCONFIG_PATH")) GTEST_SKIP() << "a configuration of its own";
  ASSERT_GT(measureText("Dictation", Font::system(13, FontWeight::medium)).width, 0);
  FcConfig* config = FcConfigGetCurrent();
  ASSERT_NE(config, nullptr);
  FcStrList* files = FcConfigGetConfigFiles(config);
  EXPECT_EQ(FcStrListNext(files), nullptr) << "a rule file of the machine was read";
  FcStrListDone(files);

  FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
  ASSERT_NE(fonts, nullptr);
  std::set<std::string> folders, families;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
      folders.insert(std::filesystem::path(reinterpret_cast<const char*>(file)).parent_path());
    }
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
      families.insert(reinterpret_cast<const char*>(family));
    }
  }
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_TRUE(families.contains("DejaVu Sans"));
  EXPECT_TRUE(families.contains("DejaVu Sans Mono"));
  // Both weights the designs draw are there: semibold takes the bold face.
  EXPECT_GT(measureText("Dictation", Font::system(13, FontWeight::semibold)).width,
            measureText("Dictation", Font::system(13, FontWeight::medium)).width);
}

TEST(TextMeasurement, HostileTextMeasuresWithoutFailing) {
  const std::vector<std::string> texts = {
      "\xF0\x9F\x98\x80 emoji \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
      "e\xCC\x81\xCC\x81\xCC\x81 combining",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D world \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
      std::string("\xFF\xFE broken \xC3", 12),
      std::string(10000, 'w'),
  };
  for (const auto& text : texts) {
    const auto metrics = measureText(text, Font::system(20, FontWeight::semibold));
    EXPECT_GT(metrics.width, 0) << text.substr(0, 20);
    const auto offsets = prefixWidths(text.substr(0, 64), Font::system(20));
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.front(), 0);
  }
  // A cluster of combining marks is one position: four code points, one step.
  const auto offsets = prefixWidths("e\xCC\x81\xCC\x81\xCC\x81x", Font::system(20));
  EXPECT_EQ(offsets.size(), 3u);
}

TEST(Rendering, ViewsDrawTheirLayersWhereTheirFramesSay) {
  auto root = View::make({{0, 0}, {200, 100}});
  auto red = View::make({{10, 10}, {80, 40}});
  red->backgroundColor = Color{1, 0, 0, 1};
  auto rounded = View::make({{110, 10}, {80, 80}});
  rounded->backgroundColor = Color{0, 0, 1, 1};
  rounded->cornerRadius = 40;
  auto faded = View::make({{10, 60}, {40, 30}});
  faded->backgroundColor = Color{0, 1, 0, 1};
  faded->alpha = 0.5;
  auto hiddenView = View::make({{60, 60}, {40, 30}});
  hiddenView->backgroundColor = Color{0, 0, 0, 1};
  hiddenView->hidden = true;
  for (auto& v : {red, rounded, faded, hiddenView}) root->addSubview(v);

  const Bitmap image = renderView(*root);
  ASSERT_EQ(image.width(), 200);
  ASSERT_EQ(image.height(), 100);
  // y grows upward in views: the red view's rows are 50 to 90 from the top.
  EXPECT_EQ(share(image, 12, 52, 88, 88, [](Color c) { return near(c, {1, 0, 0, 1}); }), 1.0);
  EXPECT_EQ(share(image, 0, 0, 200, 8, [](Color c) { return c.alpha == 0; }), 1.0) << "nothing above the views";
  // A full corner radius makes a disc: its corners stay clear, its middle blue.
  EXPECT_EQ(image.pixel(111, 11).alpha, 0);
  EXPECT_TRUE(near(image.pixel(150, 50), {0, 0, 1, 1}));
  // Half alpha: half-covered green; the hidden view draws nothing.
  EXPECT_NEAR(image.pixel(30, 25).alpha, 0.5, 0.02);
  EXPECT_EQ(share(image, 62, 12, 98, 38, [](Color c) { return c.alpha == 0; }), 1.0);
}

TEST(Rendering, LabelsDrawTheirTextInsideTheirBounds) {
  auto root = View::make({{0, 0}, {300, 60}});
  root->backgroundColor = Color::white();
  auto label = TextField::labelWithString("Hello world");
  label->font = Font::system(20, FontWeight::semibold);
  label->textColor = Color::black();
  label->frame = {{100, 10}, {180, 40}};
  label->alignment = TextAlignment::right;
  root->addSubview(label);
  const Rect text = label->textRect();
  EXPECT_NEAR(text.maxX(), 180, 1e-9) << "right aligned";
  EXPECT_NEAR(text.size.width, measureText("Hello world", label->font).width, 1e-9);

  const Bitmap image = renderView(*root);
  // Ink within the measured text box (in image rows), none left of it.
  const int left = int(100 + text.minX()), right = int(100 + text.maxX());
  const int top = int(60 - (10 + text.maxY())), bottom = int(60 - (10 + text.minY()));
  EXPECT_GT(share(image, left, top, right, bottom, dark), 0.08);
  EXPECT_EQ(share(image, 0, 0, left - 2, 60, dark), 0.0);
  EXPECT_EQ(share(image, 0, 0, 300, std::max(0, top - 2), dark), 0.0);

  // A long text is clipped to the label: nothing spills past its bounds.
  label->text = std::string(400, 'W');
  label->alignment = TextAlignment::left;
  const Bitmap clipped = renderView(*root);
  EXPECT_EQ(share(clipped, 0, 0, 99, 60, dark), 0.0);
  EXPECT_GT(share(clipped, 100, 15, 280, 45, dark), 0.2);
}

TEST(Rendering, TheScreenShowsWindowsTextAndPanelsOnTop) {
  SimulatedDesktop desktop;
  test::addEditor(desktop);

  PanelSettings settings;
  settings.contentRect = {{0, 0}, {100, 50}};
  settings.opaque = false;
  settings.clearBackground = true;
  settings.level = 101;
  auto panel = desktop.panels().makePanel(settings, "probe");
  panel->contentView()->backgroundColor = Color{1, 0, 1, 1};
  panel->setFrameOrigin({600, 300});  // AppKit: rows 550 to 600 from the top

  Bitmap image = renderScreen(desktop);
  ASSERT_EQ(image.width(), 1440);
  ASSERT_EQ(image.height(), 900);
  auto magenta = [](Color c) { return near(c, {1, 0, 1, 1}); };
  EXPECT_EQ(share(image, 600, 550, 700, 600, magenta), 0.0) << "a panel not ordered in is not drawn";
  // The window's text area is white where it has no text, the text dark.
  EXPECT_GT(share(image, 400, 400, 800, 600, [](Color c) { return near(c, Color::white()); }), 0.99);
  EXPECT_GT(share(image, 126, 164, 220, 184, dark), 0.03) << "the field's text";
  EXPECT_EQ(share(image, 0, 0, 90, 20, [](Color c) { return near(c, Color::white()); }), 0.0) << "the desktop";

  panel->orderFrontRegardless();
  image = renderScreen(desktop);
  EXPECT_EQ(share(image, 601, 551, 699, 599, magenta), 1.0);
  EXPECT_EQ(share(image, 601, 500, 699, 548, magenta), 0.0);
  panel->setAlphaValue(0);
  EXPECT_EQ(share(renderScreen(desktop), 601, 551, 699, 599, magenta), 0.0);

  EXPECT_TRUE(renderScreen(desktop, 3).empty()) << "no such screen";
  desktop.screens().setScreens({});
  EXPECT_TRUE(renderScreen(desktop).empty());
}

// Another application's window is drawn in a layer of its own, which
// reaches as far as anything it draws: its shadow, a title wider than the
// window and a field standing out of it all show, beside the window as on it.
TEST(Rendering, AWindowDrawsWhatStandsOutOfItsFrame) {
  SimulatedDesktop bare;
  SimulatedDesktop desktop;
  desktop.addApplication({.pid = 42, .bundleIdentifier = "com.example.notes", .localizedName = "Notes"});
  // Quartz frames: rows from the top of the screen.
  desktop.addWindow({.number = 7, .ownerPid = 42, .frame = {{300.5, 200.25}, {60, 80}},
                     .title = "A title far wider than its narrow window"});
  desktop.addElement({.pid = 42, .role = "AXTextArea", .frame = Rect{{200, 230}, {260, 30}}, .windowNumber = 7,
                      .value = std::string("Dear team,")});
  const Bitmap before = renderScreen(bare);
  const Bitmap image = renderScreen(desktop);
  ASSERT_FALSE(image.empty());
  auto changed = [&](int x0, int y0, int x1, int y1) {
    int count = 0, total = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x, ++total) count += !(image.pixel(x, y) == before.pixel(x, y));
    }
    return double(count) / total;
  };
  EXPECT_GT(share(image, 100, 204, 296, 224, dark), 0.02) << "the title left of the window";
  EXPECT_GT(share(image, 366, 204, 560, 224, dark), 0.02) << "the title right of the window";
  EXPECT_GT(share(image, 205, 236, 295, 255, [](Color c) { return near(c, Color::white()); }), 0.5)
      << "the field left of the window";
  EXPECT_EQ(changed(462, 236, 470, 255), 0.0) << "nothing right of the field";
  EXPECT_EQ(changed(310, 281, 350, 288), 1.0) << "the shadow under the window";
  EXPECT_EQ(changed(250, 320, 420, 340), 0.0) << "nothing beyond the shadow";
}

TEST(Rendering, PNGFilesAreWritten) {
  test::TempDir home("rz-drawing");
  auto view = View::make({{0, 0}, {8, 4}});
  view->backgroundColor = Color{0, 0.5, 1, 1};
  const Bitmap image = renderView(*view);
  const auto path = (std::filesystem::path(home.path()) / "view.png").string();
  std::string error;
  ASSERT_TRUE(image.writePNG(path, error)) << error;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes, image.encodePNG());
  EXPECT_FALSE(image.writePNG("/nonexistent-folder/x.png", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Bitmap().writePNG(path, error)) << "an empty image";
}

// A PNG's pixels as straight RGBA, rows top to bottom; empty when it does
// not decode.
struct DecodedPNG {
  int width = 0, height = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> rgba;
};
DecodedPNG decodePNG(const std::string& bytes) {
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&decoded, bytes.data(), bytes.size()) == 0) {
    ADD_FAILURE() << decoded.message;
    return {};
  }
  DecodedPNG out{int(decoded.width), int(decoded.height), (decoded.format & PNG_FORMAT_FLAG_ALPHA) != 0, {}};
  decoded.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(decoded));
  if (png_image_finish_read(&decoded, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << decoded.message;
    return {};
  }
  return out;
}

// A written frame decodes to the straight colours the image reports, whatever
// its transparency, row order and size, including one larger than an
// encoder's output buffer; an image with no transparent pixel as one with.
TEST(Rendering, PNGFramesDecodeToTheImagesColours) {
  struct Pixel {
    const char* what;
    uint32_t premultiplied;  // ARGB
    uint8_t r, g, b, a;
  };
  const std::vector<Pixel> translucent = {
      {"opaque red", 0xffff0000u, 255, 0, 0, 255},
      {"opaque mixed", 0xff123456u, 0x12, 0x34, 0x56, 255},
      {"half-transparent white", 0x80808080u, 255, 255, 255, 128},
      {"faint blue", 0x10000008u, 0, 0, 128, 16},
      {"transparent", 0x00000000u, 0, 0, 0, 0},
  };
  const std::vector<Pixel> opaque = {
      {"opaque red", 0xffff0000u, 255, 0, 0, 255},
      {"opaque mixed", 0xff123456u, 0x12, 0x34, 0x56, 255},
      {"opaque black", 0xff000000u, 0, 0, 0, 255},
      {"opaque white", 0xffffffffu, 255, 255, 255, 255},
  };
  for (const auto* pixels : {&translucent, &opaque}) {
    for (const auto& [width, height] : {std::pair{1, 1}, {5, 3}, {640, 300}}) {
      SCOPED_TRACE(std::string(pixels == &opaque ? "opaque " : "translucent ") + std::to_string(width) + "x" +
                   std::to_string(height));
      Bitmap image(width, height);
      for (std::size_t i = 0; i < image.data().size(); ++i)
        image.data()[i] = (*pixels)[(i + i / width) % pixels->size()].premultiplied;
      const DecodedPNG decoded = decodePNG(image.encodePNG());
      ASSERT_EQ(decoded.width, width);
      ASSERT_EQ(decoded.height, height);
      int wrong = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::size_t i = std::size_t(y) * width + x;
          const Pixel& want = (*pixels)[(i + i / width) % pixels->size()];
          const uint8_t* got = &decoded.rgba[i * 4];
          if (got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != want.a) {
            if (++wrong <= 3)
              ADD_FAILURE() << want.what << " at " << x << "," << y << ": " << int(got[0]) << " " << int(got[1])
                            << " " << int(got[2]) << " " << int(got[3]);
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// A screen with a translucent panel over a field decodes to the colours its
// image reports, to the nearest of a channel's 256 steps, as does the panel
// drawn alone with its transparent corners.
TEST(Rendering, ScreenAndPanelFramesDecodeToTheDrawnColours) {
  MainLoop::shared().bindToCurrentThread();
  SimulatedDesktop desktop;
  desktop.screens().setScreens({Screen{{{0, 0}, {160, 90}}, {{0, 0}, {160, 80}}}});
  desktop.addApplication({.pid = 42, .bundleIdentifier = "com.example.notes", .localizedName = "Notes"});
  desktop.addWindow({.number = 7, .ownerPid = 42, .frame = {{10, 15}, {120, 60}}, .title = "Notes"});
  desktop.addElement({.pid = 42, .role = "AXTextArea", .frame = Rect{{15, 45}, {100, 25}}, .windowNumber = 7,
                      .value = std::string("Dear team,")});
  PanelSettings settings;
  settings.opaque = false;
  settings.contentRect = {{40.5, 20.25}, {70, 40}};
  auto panel = desktop.panels().makePanel(settings, "p");
  auto card = View::make({{5, 5}, {60, 30}});
  card->backgroundColor = Color{0.2, 0.6, 1, 0.8};
  card->cornerRadius = 8;
  card->addSubview(TextField::labelWithString("hi"));
  panel->contentView()->addSubview(card);
  panel->setAlphaValue(0.6);
  panel->orderFrontRegardless();

  struct Case {
    const char* what;
    Bitmap image;
    bool transparent;
  };
  const std::vector<Case> cases = {{"the screen", renderScreen(desktop), false},
                                   {"the panel alone", renderPanel(*panel), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.image.empty());
    const DecodedPNG decoded = decodePNG(c.image.encodePNG());
    ASSERT_EQ(decoded.width, c.image.width());
    ASSERT_EQ(decoded.height, c.image.height());
    EXPECT_EQ(decoded.hasAlpha, c.transparent) << "an alpha channel only where a pixel needs it";
    int wrong = 0, seenTransparent = 0, seenTranslucent = 0;
    for (int y = 0; y < decoded.height; ++y) {
      for (int x = 0; x < decoded.width; ++x) {
        const Color want = c.image.pixel(x, y);
        const uint8_t* got = &decoded.rgba[(std::size_t(y) * decoded.width + x) * 4];
        seenTransparent += want.alpha == 0;
        seenTranslucent += want.alpha > 0 && want.alpha < 1;
        // A transparent pixel's colour is no colour at all.
        const double channels[] = {want.alpha == 0 ? got[0] / 255.0 : want.red,
                                   want.alpha == 0 ? got[1] / 255.0 : want.green,
                                   want.alpha == 0 ? got[2] / 255.0 : want.blue, want.alpha};
        for (int k = 0; k < 4; ++k) {
          if (std::abs(got[k] - channels[k] * 255) > 0.5 + 1e-9 && ++wrong <= 3) {
            ADD_FAILURE() << "at " << x << "," << y << " channel " << k << ": " << int(got[k]) << " for "
                          << channels[k] * 255;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    if (c.transparent) {
      EXPECT_GT(seenTransparent, 0) << "the panel's corners";
      EXPECT_GT(seenTranslucent, 0) << "the panel's card";
    }
  }
}

TEST(Panels, RecorderKeepsWindowOrderAndHearsEveryVisibleChange) {
  PanelRecorder panels;
  int changes = 0;
  panels.setDisplayObserver([&] { ++changes; });
  PanelSettings high;
  high.level = 101;
  auto top = panels.makePanel(high, "top");
  auto low = panels.makePanel({}, "low");
  auto other = panels.makePanel({}, "other");
  EXPECT_EQ(changes, 0) << "made, not shown";
  top->orderFrontRegardless();
  low->orderFrontRegardless();
  other->orderFrontRegardless();
  low->orderFrontRegardless();
  EXPECT_EQ(panels.visiblePanelsBackToFront(), (std::vector<Window*>{other.get(), low.get(), top.get()}));
  const int before = changes;
  low->setFrame({{5, 5}, {10, 10}}, true);
  low->contentView()->addSubview(View::make({}));
  low->setAlphaValue(0.5);
  EXPECT_EQ(changes, before + 3);
  low->orderOut();
  low->setFrameOrigin({1, 1});  // not visible: nothing to redraw
  EXPECT_EQ(changes, before + 4);
  EXPECT_EQ(panels.visiblePanelsBackToFront(), (std::vector<Window*>{other.get(), top.get()}));
  EXPECT_EQ(low->journal().back(), "origin 1.000000,1.000000");
  other.reset();
  EXPECT_EQ(panels.panels().size(), 3u) << "the recorder keeps every panel it made";
}

TEST(Appearance, EffectiveAppearanceIsInheritedAndWatched) {
  SimulatedDesktop desktop;
  auto panel = desktop.panels().makePanel({}, "p");
  auto parent = View::make({});
  auto child = View::make({});
  parent->addSubview(child);
  EXPECT_EQ(child->effectiveAppearance(), Appearance::aqua()) << "outside a window: aqua";

  std::vector<std::string> seen;
  auto watch = watchEffectiveAppearance(child, [&](const Appearance& a) { seen.push_back(a.name); });
  panel->contentView()->addSubview(parent);
  desktop.display().setSystemAppearance(Appearance::darkAqua());
  parent->setAppearance(Appearance{"NSAppearanceNameVibrantLight"});
  parent->setAppearance(Appearance{"NSAppearanceNameVibrantLight"});  // no change, no report
  child->setAppearance(Appearance{"SomethingElse"});
  watch.reset();
  child->setAppearance(std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"NSAppearanceNameAqua", "NSAppearanceNameDarkAqua",
                                            "NSAppearanceNameVibrantLight", "SomethingElse"}));

  const std::vector<std::string> both = {Appearance::aqua().name, Appearance::darkAqua().name};
  EXPECT_EQ(Appearance{"NSAppearanceNameVibrantDark"}.bestMatch(both), Appearance::darkAqua().name);
  EXPECT_EQ(Appearance{"NSAppearanceNameAccessibilityHighContrastAqua"}.bestMatch(both), Appearance::aqua().name);
  EXPECT_EQ(Appearance{"SomethingElse"}.bestMatch(both), std::nullopt);
}

TEST(Display, ReduceMotionNotifiesItsObservers) {
  DisplaySettings display;
  int calls = 0;
  const auto token = display.addDisplayOptionsObserver([&] { ++calls; });
  display.setReduceMotion(true);
  display.setReduceMotion(true);
  EXPECT_TRUE(display.reduceMotion());
  display.removeDisplayOptionsObserver(token);
  display.setReduceMotion(false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(display.osMajorVersion(), 26);
}

TEST(Animations, KeyframesAreSampledAndGoneWhenComplete) {
  test::TestWorld world;
  auto view = View::make({{0, 0}, {10, 10}});
  Animation pulse;
  pulse.keyPath = "transform.scale";
  pulse.values = {1, 2, 1};
  pulse.keyTimes = {0, 0.5, 1};
  pulse.duration = 1;
  view->addAnimation("pulse", pulse);
  EXPECT_DOUBLE_EQ(view->presentationScale(), 1);
  EXPECT_EQ(view->animatedValue("absent"), std::nullopt);
  world.scheduler().advance(250ms);
  EXPECT_NEAR(view->presentationScale(), 1.5, 1e-9) << "linear between the key times";
  ASSERT_TRUE(view->animatedValue("pulse"));
  EXPECT_NEAR(*view->animatedValue("pulse"), 1.5, 1e-9) << "read on the clock that dated the start";
  world.scheduler().advance(250ms);
  EXPECT_NEAR(view->presentationScale(), 2, 1e-9);
  ASSERT_NE(view->animation("pulse"), nullptr);
  world.scheduler().advance(600ms);
  EXPECT_EQ(view->animation("pulse"), nullptr) << "removed on completion";
  EXPECT_EQ(view->animatedValue("pulse"), std::nullopt);
  EXPECT_DOUBLE_EQ(view->presentationScale(), 1);

  pulse.removedOnCompletion = false;
  pulse.timingFunctions = {"easeOut", "easeOut"};
  view->addAnimation("kept", pulse);
  world.scheduler().advance(2s);
  EXPECT_NE(view->animation("kept"), nullptr);
  view->removeAllAnimations();
  EXPECT_TRUE(view->animationKeys().empty());
  EXPECT_GT(pulse.valueAt(0.25), 1.5) << "ease-out runs ahead of linear";
}

TEST(ScreenFrames, WrittenOnVisibleChangesOnlyAndThrottled) {
  // The frames' folder outlives the desktop that writes into it.
  test::TempDir home("rz-drawing");
  test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  auto& desktop = world.desktop();
  const auto folder = (std::filesystem::path(home.path()) / "frames").string();
  std::string error;
  ASSERT_TRUE(desktop.startScreenFrames({folder, 100ms, 0}, error)) << error;
  world.scheduler().advance(1ms, [&] { world.drain(); });
  EXPECT_EQ(desktop.screenFramesWritten(), 1u) << "the screen as it starts";

  PanelSettings settings;
  settings.contentRect = {{0, 0}, {50, 50}};
  auto panel = desktop.panels().makePanel(settings, "p");
  panel->contentView()->backgroundColor = Color{1, 0, 0, 1};
  panel->orderFrontRegardless();
  panel->setFrameOrigin({10, 10});
  panel->setFrameOrigin({20, 20});
  world.scheduler().advance(50ms, [&] { world.drain(); });
  EXPECT_EQ(desktop.screenFramesWritten(), 1u) << "within the interval: not yet";
  world.scheduler().advance(60ms, [&] { world.drain(); });
  EXPECT_EQ(desktop.screenFramesWritten(), 2u) << "three changes, one frame";

  // A change that changes no pixel writes nothing.
  panel->setFrameOrigin({20, 20});
  world.scheduler().advance(200ms, [&] { world.drain(); });
  EXPECT_EQ(desktop.screenFramesWritten(), 2u);
  // Nothing changed: no wake-up, no frame.
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);

  std::ifstream index(std::filesystem::path(folder) / "frames.jsonl");
  std::string first, second;
  std::getline(index, first);
  std::getline(index, second);
  EXPECT_NE(first.find("\"frame\":\"frame-000001.png\""), std::string::npos);
  EXPECT_NE(second.find("\"identifier\":\"p\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "frame-000002.png"));
  // Each frame carries the wall time of its drawing, the clock the
  // diagnostic log's records are placed by: on the scheduler's clock, as far
  // apart as the frames' uptimes.
  auto number = [](const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + key.size() + 3));
  };
  ASSERT_GT(number(first, "wallMs"), 0);
  EXPECT_NEAR(number(second, "wallMs") - number(first, "wallMs"),
              number(second, "uptimeMs") - number(first, "uptimeMs"), 1.0);
  EXPECT_GE(number(second, "wallMs") - number(first, "wallMs"), 99);
}

// The run ends inside an interval: the change still waiting is the screen as
// the run ends (a bubble just hidden), so it is drawn, not lost.
TEST(ScreenFrames, AChangeWaitingForItsIntervalIsDrawnWhenTheRunEnds) {
  MainLoop::shared().bindToCurrentThread();
  test::TempDir home("rz-drawing");
  const auto folder = (std::filesystem::path(home.path()) / "frames").string();
  {
    // The run ends with the world: its desktop goes first.
    test::TestWorld world;
    auto& desktop = world.desktop();
      std::string error;
    ASSERT_TRUE(desktop.startScreenFrames({folder, 100ms, 0}, error)) << error;
    world.scheduler().advance(1ms, [&] { world.drain(); });
    PanelSettings settings;
    settings.contentRect = {{0, 0}, {50, 50}};
    auto panel = desktop.panels().makePanel(settings, "p");
    panel->contentView()->backgroundColor = Color{1, 0, 0, 1};
    panel->orderFrontRegardless();
    world.scheduler().advance(150ms, [&] { world.drain(); });
    ASSERT_EQ(desktop.screenFramesWritten(), 2u);
    panel->orderOut();
    world.scheduler().advance(10ms, [&] { world.drain(); });
    EXPECT_EQ(desktop.screenFramesWritten(), 2u) << "within the interval: not yet";
  }
  std::ifstream index(std::filesystem::path(folder) / "frames.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(index, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"identifier\":\"p\""), std::string::npos);
  EXPECT_EQ(lines[2].find("\"identifier\":\"p\""), std::string::npos) << "the last frame shows the panel gone";
}

// The screen under the panels is drawn again only when what it shows
// changed, and only the pixels the panels cover are compared over it: each
// frame written is still the whole screen as drawn afresh, after a panel's
// content changed without asking for a redraw, another application's field
// changed, a panel moved off what it covered, or went.
TEST(ScreenFrames, EachFrameIsTheWholeScreenAsDrawnAfresh) {
  test::TempDir home("rz-drawing");
  test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  auto& desktop = world.desktop();
  const auto folder = (std::filesystem::path(home.path()) / "frames").string();
  std::string error;
  ASSERT_TRUE(desktop.startScreenFrames({folder, 100ms, 0}, error)) << error;
  world.scheduler().advance(1ms, [&] { world.drain(); });
  PanelSettings settings;
  settings.contentRect = {{0, 0}, {50, 50}};
  auto panel = desktop.panels().makePanel(settings, "p");
  panel->contentView()->backgroundColor = Color{1, 0, 0, 1};
  panel->orderFrontRegardless();
  panel->setFrameOrigin({150, 600});
  // A change the frames hear of: the panel told again where it is.
  auto settle = [&] {
    panel->setFrameOrigin(panel->frame.origin);
    world.scheduler().advance(150ms, [&] { world.drain(); });
  };
  auto lastFrameIsTheScreen = [&](std::size_t written) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06zu.png", written);
    std::ifstream file(std::filesystem::path(folder) / name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    return !bytes.empty() && bytes == renderScreen(desktop).encodePNG();
  };
  settle();
  ASSERT_EQ(desktop.screenFramesWritten(), 2u);
  EXPECT_TRUE(lastFrameIsTheScreen(2));

  desktop.addApplication({.pid = 42, .bundleIdentifier = "com.example.notes", .localizedName = "Notes"});
  desktop.addWindow({.number = 7, .ownerPid = 42, .frame = {{100, 100}, {400, 300}}, .title = "Notes"});
  const auto field = desktop.addElement({.pid = 42, .role = "AXTextArea", .frame = Rect{{120, 150}, {300, 200}},
                                         .windowNumber = 7, .value = std::string("Dear team,")});
  struct Step {
    const char* what;
    std::function<void()> change;
    bool drawn;
  };
  const std::vector<Step> steps = {
      {"another application's window and field", [] {}, true},
      {"the field's text", [&] { desktop.updateElement(field, [](auto& d) { d.value = "Dear team, hello"; }); },
       true},
      {"the panel's content, no redraw asked", [&] { panel->contentView()->backgroundColor = Color{0, 0, 1, 1}; },
       true},
      {"the panel moved off what it covered", [&] { panel->setFrameOrigin({700, 300}); }, true},
      {"nothing", [] {}, false},
      {"the panel gone, nothing drawn where it was", [&] { panel->orderOut(); }, true},
  };
  std::size_t written = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    settle();
    if (step.drawn) ++written;
    ASSERT_EQ(desktop.screenFramesWritten(), written);
    EXPECT_TRUE(lastFrameIsTheScreen(written));
  }
}

// A user's click on a button of one of the process's panels, as a
// whole-process run's control file asks for it by the button's title.
TEST(PanelClicks, TheFrontMostShownEnabledButtonOfThatTitleIsClickedWhereItIsDrawn) {
  MainLoop::shared().bindToCurrentThread();
  SimulatedDesktop desktop;
  PanelSettings settings;
  settings.contentRect = {{100, 100}, {200, 60}};
  auto back = desktop.panels().makePanel(settings, "back");
  auto front = desktop.panels().makePanel(settings, "front");
  std::vector<std::string> clicks;
  auto add = [&](Window& panel, const std::string& name, const std::string& title, Rect frame) {
    auto button = Button::make(frame, name);
    button->title = title;
    button->action = [&clicks, name] { clicks.push_back(name); };
    panel.contentView()->addSubview(button);
    return button;
  };
  add(*back, "back-retry", "Retry", {{10, 10}, {60, 30}});
  add(*front, "front-retry", "Retry", {{10, 10}, {60, 30}});
  add(*front, "discard", "Discard", {{100, 10}, {60, 30}})->enabled = false;
  add(*front, "send", "Send", {{100, 10}, {60, 30}})->hidden = true;
  add(*back, "covered", "Covered", {{120, 10}, {60, 30}});
  auto cover = View::make({{110, 0}, {90, 60}}, "cover");
  back->contentView()->addSubview(cover);
  back->orderFrontRegardless();
  front->orderFrontRegardless();

  struct Case {
    const char* title;
    bool clicked;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"Retry", true, {"front-retry"}},   // the front panel's, of the two
      {"Discard", false, {}},             // disabled
      {"Send", false, {}},                // hidden
      {"Covered", false, {}},             // another view is on top of it there
      {"Absent", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    clicks.clear();
    EXPECT_EQ(pressPanelControl(desktop, c.title), c.clicked);
    EXPECT_EQ(clicks, c.after);
  }
  ASSERT_TRUE(pressPanelControl(desktop, "Retry"));
  EXPECT_EQ(desktop.pointer().location().x, 140);
  EXPECT_EQ(desktop.pointer().location().y, 125) << "the pointer went to the clicked button's middle";

  // A panel the clicks pass through, or one ordered out, takes none.
  front->setIgnoresMouseEvents(true);
  clicks.clear();
  EXPECT_TRUE(pressPanelControl(desktop, "Retry"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"back-retry"}));
  back->orderOut();
  EXPECT_FALSE(pressPanelControl(desktop, "Retry"));
}

// A control the process draws itself, no push button: it acts on the press
// (unless it is switched off) and names itself by identifier and label.
class DrawnControl final : public View, public PressableView {
 public:
  static std::shared_ptr<DrawnControl> make(Rect frame, std::string identifier, std::vector<std::string>& presses) {
    return std::shared_ptr<DrawnControl>(new DrawnControl(frame, std::move(identifier), presses));
  }
  bool takePress(const EventFlags&) override {
    presses_.push_back(identifier());
    return true;
  }

 private:
  DrawnControl(Rect frame, std::string identifier, std::vector<std::string>& presses)
      : View(frame, std::move(identifier)), presses_(presses) {}
  std::vector<std::string>& presses_;
};

// Every drawn control is pressed by any of its names, the press reaching it
// through what is drawn over it as a real press would; a click anywhere
// lands on the panel under it, or on the other applications' windows.
TEST(PanelClicks, AnyDrawnControlIsPressedByTitleIdentifierOrLabelAndClicksLandWhereTheyAre) {
  MainLoop::shared().bindToCurrentThread();
  SimulatedDesktop desktop;
  PanelSettings settings;
  settings.contentRect = {{100, 100}, {300, 60}};
  auto panel = desktop.panels().makePanel(settings, "bubble");
  std::vector<std::string> presses;
  auto send = DrawnControl::make({{10, 10}, {44, 44}}, "send", presses);
  send->accessibilityLabel = "Finish dictation and send";
  panel->contentView()->addSubview(send);
  // A glyph drawn inside the control takes no press itself: it goes up.
  send->addSubview(View::make({{10, 10}, {24, 24}}, "glyph"));
  auto off = DrawnControl::make({{60, 10}, {44, 44}}, "discard", presses);
  off->enabled = false;
  panel->contentView()->addSubview(off);
  auto label = View::make({{110, 10}, {80, 44}}, "status");
  label->accessibilityLabel = "Ready to send";
  panel->contentView()->addSubview(label);
  auto retry = Button::make({{200, 10}, {80, 44}}, "recoveryRetry");
  retry->title = "Retry";
  retry->action = [&presses] { presses.push_back("retry"); };
  panel->contentView()->addSubview(retry);
  panel->orderFrontRegardless();

  struct Case {
    const char* name;
    bool pressed;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"send", true, {"send"}},                       // by identifier
      {"Finish dictation and send", true, {"send"}},  // by accessibility label
      {"Retry", true, {"retry"}},                     // a push button by title
      {"recoveryRetry", true, {"retry"}},             // and by identifier
      {"discard", false, {}},                         // switched off
      {"Ready to send", false, {}},                   // named, but no control
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presses.clear();
    EXPECT_EQ(pressPanelControl(desktop, c.name), c.pressed);
    EXPECT_EQ(presses, c.after);
  }
  presses.clear();
  EXPECT_TRUE(clickAt(desktop, {132, 132})) << "on the glyph, inside the control";
  EXPECT_TRUE(clickAt(desktop, {250, 120})) << "on the label: the panel takes it, nothing acts";
  EXPECT_EQ(presses, (std::vector<std::string>{"send"}));
  EXPECT_EQ(desktop.pointer().location().x, 250);
  desktop.sessionEvents().clearArrived();
  EXPECT_FALSE(clickAt(desktop, {700, 400})) << "beside the panel";
  const auto arrived = desktop.sessionEvents().arrived();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0].type, SessionEvent::kLeftMouseDown);
  EXPECT_EQ(arrived[1].type, SessionEvent::kLeftMouseUp);
  EXPECT_EQ(arrived[0].sourceProcessID, 0) << "from the mouse itself";
  EXPECT_EQ(presses, (std::vector<std::string>{"send"}));
}

TEST(ScreenFrames, ScenarioKeysAreReadAndBadOnesRefused) {
  test::TempDir home("rz-drawing");
  const auto folder = std::filesystem::path(home.path());
  SimulatedDesktop desktop;
  auto refusal = scenario::apply(desktop, (folder / "s.json").string(),
                                 R"({"display": {"reduceMotion": true, "osMajorVersion": 15, "appearance": "dark"}})");
  ASSERT_FALSE(refusal) << refusal->message();
  EXPECT_TRUE(desktop.display().reduceMotion());
  EXPECT_EQ(desktop.display().osMajorVersion(), 15);
  EXPECT_EQ(desktop.display().systemAppearance(), Appearance::darkAqua());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"display": {"appearance": "sepia"}})", "/display/appearance"},
      {R"({"display": {"speed": 1}})", "/display"},
      {R"({"screenFrames": {}})", "/screenFrames/folder"},
      {R"({"screenFrames": {"folder": "f", "minIntervalMs": -5}})", "/screenFrames/minIntervalMs"},
  };
  for (const auto& [text, place] : bad) {
    SimulatedDesktop fresh;
    auto refused = scenario::apply(fresh, (folder / "s.json").string(), text);
    ASSERT_TRUE(refused) << text;
    EXPECT_EQ(refused->place.substr(0, place.size()), place) << text;
  }
}

}  // namespace
}  // namespace rz::platform
