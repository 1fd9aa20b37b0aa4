// Draws the bundle's icons at build time, so no artwork is checked in or
// fetched: a microphone on a coloured tile as the full-colour application
// icon (an ICNS file holding PNG images), and the bare microphone in black on
// transparency as the menu-bar template at 2x (36 by 36 pixels for 18 points;
// the system recolours a template, so only its alpha matters), and the same
// template at 112 pixels for the 56-point icon of the update card.
//
// Usage: make_icons <Resources folder>. Writes Rirerezudu.icns,
// RirerezuduMenuBarTemplate@2x.png and RirerezuduNotificationTemplate@2x.png
// there. zlib does the compression and the
// checksums; the PNG and ICNS containers around them are a few fixed fields.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct RGBA {
  double r, g, b, a;
};

// An image as straight (not premultiplied) RGBA, 0 to 1 per channel.
struct Canvas {
  int size;
  std::vector<RGBA> pixels;
  explicit Canvas(int n) : size(n), pixels(std::size_t(n) * n, RGBA{0, 0, 0, 0}) {}
};

// Coverage of the microphone glyph at a point, in units of the image's side
// (0 to 1 across): a capsule, the cradle below it, the stem and the foot.
bool insideMicrophone(double x, double y) {
  const double stroke = 0.075;
  // Capsule: a vertical stadium.
  const double capsuleHalfWidth = 0.15, capsuleTop = 0.12, capsuleBottom = 0.56;
  {
    const double cx = 0.5;
    const double top = capsuleTop + capsuleHalfWidth, bottom = capsuleBottom - capsuleHalfWidth;
    const double nearestY = std::clamp(y, top, bottom);
    if (std::hypot(x - cx, y - nearestY) <= capsuleHalfWidth) return true;
  }
  // Cradle: the lower half of a ring around the capsule's lower end.
  {
    const double cx = 0.5, cy = 0.44, radius = 0.26;
    const double distance = std::hypot(x - cx, y - cy);
    if (y >= cy && std::abs(distance - radius) <= stroke / 2) return true;
  }
  // Stem from the cradle down to the foot.
  if (std::abs(x - 0.5) <= stroke / 2 && y >= 0.70 && y <= 0.86) return true;
  // Foot.
  if (std::abs(x - 0.5) <= 0.17 && std::abs(y - 0.86) <= stroke / 2) return true;
  return false;
}

bool insideRoundedSquare(double x, double y, double inset, double radius) {
  const double lo = inset + radius, hi = 1 - inset - radius;
  const double nx = std::clamp(x, lo, hi), ny = std::clamp(y, lo, hi);
  return std::hypot(x - nx, y - ny) <= radius;
}

// Coverage by 4x4 supersampling, for smooth edges at small sizes.
template <typename Inside>
double coverage(int px, int py, int size, Inside inside) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const double x = (px + (sx + 0.5) / 4) / size, y = (py + (sy + 0.5) / 4) / size;
      hits += inside(x, y) ? 1 : 0;
    }
  }
  return hits / 16.0;
}

Canvas templateIcon(int size) {
  Canvas canvas(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      canvas.pixels[std::size_t(y) * size + x] = {0, 0, 0, coverage(x, y, size, insideMicrophone)};
    }
  }
  return canvas;
}

Canvas colourIcon(int size) {
  Canvas canvas(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double tile = coverage(x, y, size, [](double u, double v) { return insideRoundedSquare(u, v, 0.06, 0.2); });
      const double glyph = coverage(x, y, size, [](double u, double v) {
        // The glyph a little smaller than the tile, centred on it.
        return insideMicrophone(0.5 + (u - 0.5) / 0.72, 0.5 + (v - 0.5) / 0.72);
      });
      // A vertical gradient from blue to violet under a white glyph.
      const double t = double(y) / (size - 1);
      const RGBA background{0.22 + 0.2 * t, 0.42 - 0.12 * t, 0.88, 1};
      RGBA pixel{background.r + (1 - background.r) * glyph, background.g + (1 - background.g) * glyph,
                 background.b + (1 - background.b) * glyph, tile};
      canvas.pixels[std::size_t(y) * size + x] = pixel;
    }
  }
  return canvas;
}

void putBE(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

void putChunk(Bytes& out, const char* type, const Bytes& data) {
  putBE(out, uint32_t(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(crc32(0, nullptr, 0), out.data() + typeAt, uInt(4 + data.size()));
  putBE(out, uint32_t(crc));
}

// 8-bit RGBA, no interlace, filter 0 on every row.
Bytes png(const Canvas& canvas) {
  const auto channel = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  Bytes raw;
  for (int y = 0; y < canvas.size; ++y) {
    raw.push_back(0);
    for (int x = 0; x < canvas.size; ++x) {
      const RGBA& p = canvas.pixels[std::size_t(y) * canvas.size + x];
      raw.insert(raw.end(), {channel(p.r), channel(p.g), channel(p.b), channel(p.a)});
    }
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  Bytes packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compression failed");
  }
  packed.resize(packedSize);

  Bytes header;
  putBE(header, uint32_t(canvas.size));
  putBE(header, uint32_t(canvas.size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter 0, no interlace

  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  putChunk(out, "IHDR", header);
  putChunk(out, "IDAT", packed);
  putChunk(out, "IEND", {});
  return out;
}

// An ICNS file of PNG images: "ic12" is 64 pixels (32 points at 2x), "ic07"
// 128 pixels.
Bytes icns() {
  Bytes body;
  for (const auto& [type, size] : {std::pair{"ic12", 64}, std::pair{"ic07", 128}}) {
    const Bytes image = png(colourIcon(size));
    body.insert(body.end(), type, type + 4);
    putBE(body, uint32_t(8 + image.size()));
    body.insert(body.end(), image.begin(), image.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  putBE(out, uint32_t(8 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  // Written aside and renamed, so a build cut short leaves no half file.
  const auto partial = std::filesystem::path(path.string() + ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <Resources folder>\n");
    return 2;
  }
  try {
    const std::filesystem::path resources = argv[1];
    std::filesystem::create_directories(resources);
    write(resources / "Rirerezudu.icns", icns());
    write(resources / "RirerezuduMenuBarTemplate@2x.png", png(templateIcon(36)));
    write(resources / "RirerezuduNotificationTemplate@2x.png", png(templateIcon(112)));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_icons: %s\n", error.what());
    return 1;
  }
  return 0;
}
