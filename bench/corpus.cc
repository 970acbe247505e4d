#include "bench/corpus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct Rgb {
  int R, G, B;
};

std::uint32_t Hash(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) {
  std::uint32_t h = a * 0x9e3779b1u ^ (b + 0x7f4a7c15u) * 0x85ebca77u ^ (c + 0x165667b1u) * 0xc2b2ae3du;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

// A small deterministic generator for layout choices.
struct Random {
  std::uint32_t State;
  std::uint32_t Next() {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }
};

// The DIB's pixel rows seen top-down, with clipped drawing.
struct Canvas {
  std::uint8_t* Pixels = nullptr;
  int Width = 0, Height = 0, Bpp = 3;
  std::size_t Stride = 0;

  std::uint8_t* At(int x, int y) const {
    return Pixels + static_cast<std::size_t>(Height - 1 - y) * Stride + static_cast<std::size_t>(x) * Bpp;
  }
  void Put(int x, int y, Rgb c) const {
    std::uint8_t* p = At(x, y);
    p[0] = static_cast<std::uint8_t>(std::clamp(c.B, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(c.G, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(c.R, 0, 255));
  }
  // Mixes c into the pixel with a coverage of 0..255.
  void Blend(int x, int y, Rgb c, int coverage) const {
    if (x < 0 || y < 0 || x >= Width || y >= Height || coverage <= 0) return;
    std::uint8_t* p = At(x, y);
    p[0] = static_cast<std::uint8_t>((p[0] * (255 - coverage) + std::clamp(c.B, 0, 255) * coverage + 127) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * (255 - coverage) + std::clamp(c.G, 0, 255) * coverage + 127) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * (255 - coverage) + std::clamp(c.R, 0, 255) * coverage + 127) / 255);
  }
  void Fill(int x0, int y0, int x1, int y1, Rgb c) const {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, Width), y1 = std::min(y1, Height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) Put(x, y, c);
    }
  }
  void Frame(int x0, int y0, int x1, int y1, int thickness, Rgb c) const {
    Fill(x0, y0, x1, y0 + thickness, c);
    Fill(x0, y1 - thickness, x1, y1, c);
    Fill(x0, y0, x0 + thickness, y1, c);
    Fill(x1 - thickness, y0, x1, y1, c);
  }
  void VerticalGradient(int x0, int y0, int x1, int y1, Rgb top, Rgb bottom) const {
    const int span = std::max(1, y1 - y0 - 1);
    for (int y = std::max(y0, 0); y < std::min(y1, Height); ++y) {
      const int t = y - y0;
      const Rgb c{top.R + (bottom.R - top.R) * t / span, top.G + (bottom.G - top.G) * t / span,
                  top.B + (bottom.B - top.B) * t / span};
      Fill(x0, y, x1, y + 1, c);
    }
  }
  void HorizontalGradient(int x0, int y0, int x1, int y1, Rgb left, Rgb right) const {
    const int span = std::max(1, x1 - x0 - 1);
    for (int x = std::max(x0, 0); x < std::min(x1, Width); ++x) {
      const int t = x - x0;
      const Rgb c{left.R + (right.R - left.R) * t / span, left.G + (right.G - left.G) * t / span,
                  left.B + (right.B - left.B) * t / span};
      Fill(x, y0, x + 1, y1, c);
    }
  }
};

// Glyphs of a made-up script: a few strokes each, rendered with 4x4 supersampling into coverage
// maps, as anti-aliased text is on screen.
struct Font {
  int CellWidth = 0, CellHeight = 0;
  std::vector<std::uint8_t> Coverage;  // glyph after glyph, CellWidth x CellHeight each
  static constexpr int kGlyphs = 64;

  const std::uint8_t* Glyph(int index) const {
    return Coverage.data() + static_cast<std::size_t>(index % kGlyphs) * CellWidth * CellHeight;
  }
};

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double length = dx * dx + dy * dy;
  double t = length > 0 ? ((px - ax) * dx + (py - ay) * dy) / length : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

Font MakeFont(int cellWidth, int cellHeight, std::uint32_t style) {
  Font font;
  font.CellWidth = cellWidth;
  font.CellHeight = cellHeight;
  font.Coverage.assign(static_cast<std::size_t>(Font::kGlyphs) * cellWidth * cellHeight, 0);
  static constexpr double kColumns[3] = {0.18, 0.5, 0.82};
  static constexpr double kRows[5] = {0.22, 0.38, 0.55, 0.72, 0.9};
  const double stroke = 0.075;
  for (int g = 0; g < Font::kGlyphs; ++g) {
    Random random{Hash(static_cast<std::uint32_t>(g), style) | 1};
    const int strokes = 2 + random.Below(3);
    double segments[4][4];
    for (int s = 0; s < strokes; ++s) {
      segments[s][0] = kColumns[random.Below(3)];
      segments[s][1] = kRows[1 + random.Below(4)];
      segments[s][2] = kColumns[random.Below(3)];
      segments[s][3] = kRows[1 + random.Below(4)];
      if (g % 7 == 0 && s == 0) segments[s][1] = kRows[0];  // an ascender
    }
    std::uint8_t* out = font.Coverage.data() + static_cast<std::size_t>(g) * cellWidth * cellHeight;
    for (int y = 0; y < cellHeight; ++y) {
      for (int x = 0; x < cellWidth; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            const double px = (x + (sx + 0.5) / 4) / cellWidth, py = (y + (sy + 0.5) / 4) / cellHeight;
            for (int s = 0; s < strokes; ++s) {
              const double d = SegmentDistance(px * 0.6, py, segments[s][0] * 0.6, segments[s][1],
                                               segments[s][2] * 0.6, segments[s][3]);
              if (d < stroke) {
                ++hits;
                break;
              }
            }
          }
        }
        out[y * cellWidth + x] = static_cast<std::uint8_t>(hits * 255 / 16);
      }
    }
  }
  return font;
}

// Draws one glyph with its top left corner at (x, y).
void DrawGlyph(const Canvas& canvas, const Font& font, int glyph, int x, int y, Rgb colour) {
  const std::uint8_t* coverage = font.Glyph(glyph);
  for (int gy = 0; gy < font.CellHeight; ++gy) {
    for (int gx = 0; gx < font.CellWidth; ++gx) {
      canvas.Blend(x + gx, y + gy, colour, coverage[gy * font.CellWidth + gx]);
    }
  }
}

// Draws words of made-up text from (x, y) up to x limit; returns where the text ended.
int DrawWords(const Canvas& canvas, const Font& font, Random& random, int x, int y, int limit, int words,
              const std::vector<Rgb>& colours) {
  for (int w = 0; w < words; ++w) {
    const int length = 1 + random.Below(8);
    if (x + length * font.CellWidth > limit) break;
    const Rgb colour = colours[static_cast<std::size_t>(random.Below(static_cast<int>(colours.size())))];
    for (int i = 0; i < length; ++i, x += font.CellWidth) DrawGlyph(canvas, font, random.Below(Font::kGlyphs), x, y, colour);
    x += font.CellWidth;
  }
  return x;
}

// A photo-like colour at (x, y): smooth value noise over a few octaves, its colour drifting, and
// per-pixel sensor grain.
struct PhotoNoise {
  double Scale = 1;  // pixels of the image per unit of the picture's own size

  static double Lattice(int x, int y, std::uint32_t octave) { return (Hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), octave) >> 8) / 16777216.0; }

  static double Smooth(double fx, double fy, std::uint32_t octave) {
    const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double top = Lattice(ix, iy, octave) * (1 - tx) + Lattice(ix + 1, iy, octave) * tx;
    const double bottom = Lattice(ix, iy + 1, octave) * (1 - tx) + Lattice(ix + 1, iy + 1, octave) * tx;
    return top * (1 - ty) + bottom * ty;
  }

  Rgb At(int x, int y) const {
    const double u = x / Scale, v = y / Scale;
    const double light = 0.5 * Smooth(u / 300, v / 300, 1) + 0.3 * Smooth(u / 80, v / 80, 2) +
                         0.15 * Smooth(u / 20, v / 20, 3) + 0.05 * Smooth(u / 5, v / 5, 4);
    const double warm = Smooth(u / 500, v / 500, 5) - 0.5;
    const double green = Smooth(u / 350, v / 350, 6) - 0.5;
    const std::uint32_t grain = Hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 99);
    const int base = static_cast<int>(light * 230);
    return Rgb{base + static_cast<int>(warm * 90) + static_cast<int>(grain & 7) - 3,
               base + static_cast<int>(green * 70) + static_cast<int>((grain >> 3) & 7) - 3,
               base - static_cast<int>(warm * 60) + static_cast<int>((grain >> 6) & 7) - 3};
  }
};

void DrawPhoto(const Canvas& canvas, int x0, int y0, int x1, int y1, double scale) {
  const PhotoNoise noise{scale};
  for (int y = std::max(y0, 0); y < std::min(y1, canvas.Height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, canvas.Width); ++x) canvas.Put(x, y, noise.At(x - x0, y - y0));
  }
}

// A desktop with a dark code editor, a light browser window showing a picture and text, and a
// taskbar, laid out on a 1920 x 1080 grid scaled to the canvas.
void DrawScreenshot(const Canvas& canvas) {
  const double s = canvas.Width / 1920.0;
  auto X = [s](double u) { return static_cast<int>(std::lround(u * s)); };
  const int W = canvas.Width, H = canvas.Height;
  Random random{12345};

  canvas.VerticalGradient(0, 0, W, H, {28, 58, 112}, {84, 40, 104});

  const Font text = MakeFont(std::max(4, X(8)), std::max(7, X(17)), 1);
  const Font heading = MakeFont(std::max(6, X(15)), std::max(10, X(30)), 2);

  // The code editor.
  const int ex1 = X(1120), ey1 = H - X(40);
  canvas.Fill(0, 0, ex1, X(32), {60, 60, 64});
  DrawWords(canvas, text, random, X(12), X(8), X(600), 5, {{220, 220, 220}});
  for (int i = 0; i < 3; ++i) canvas.Fill(ex1 - X(46) * (i + 1), X(8), ex1 - X(46) * (i + 1) + X(16), X(24), {150, 150, 150});
  canvas.Fill(0, X(32), ex1, X(62), {45, 45, 48});
  for (int tab = 0; tab < 5; ++tab) {
    const Rgb tabColour = tab == 1 ? Rgb{30, 30, 30} : Rgb{52, 52, 56};
    canvas.Fill(X(160) * tab, X(32), X(160) * tab + X(156), X(62), tabColour);
    DrawWords(canvas, text, random, X(160) * tab + X(12), X(38), X(160) * tab + X(150), 2, {{200, 200, 200}});
  }
  canvas.Fill(0, X(62), ex1, ey1, {30, 30, 30});
  canvas.Fill(0, X(62), X(56), ey1, {37, 37, 38});
  canvas.Fill(ex1 - X(14), X(62), ex1, ey1, {45, 45, 48});
  canvas.Fill(ex1 - X(12), X(200), ex1 - X(2), X(420), {80, 80, 84});
  const std::vector<Rgb> code = {{212, 212, 212}, {86, 156, 214}, {206, 145, 120}, {106, 153, 85},
                                 {220, 220, 170}, {78, 201, 176}, {212, 212, 212}};
  const int lineHeight = X(21);
  int line = 1;
  for (int y = X(70); y + lineHeight < ey1; y += lineHeight, ++line) {
    int n = line, x = X(40);
    do {
      DrawGlyph(canvas, text, n % 10, x, y, {133, 133, 133});
      x -= text.CellWidth;
      n /= 10;
    } while (n > 0);
    if (random.Below(9) == 0) continue;  // a blank line
    const int indent = X(68) + random.Below(5) * 4 * text.CellWidth;
    if (line % 17 == 3) canvas.Fill(X(56), y - X(2), ex1 - X(14), y + lineHeight - X(2), {40, 40, 44});
    DrawWords(canvas, text, random, indent, y, ex1 - X(20), 2 + random.Below(9), code);
  }

  // The browser.
  const int bx0 = X(1140), by0 = X(20), bx1 = W - X(20), by1 = H - X(60);
  canvas.Frame(bx0 - X(1), by0 - X(1), bx1 + X(1), by1 + X(1), std::max(1, X(1)), {120, 120, 130});
  canvas.VerticalGradient(bx0, by0, bx1, by0 + X(36), {232, 234, 237}, {214, 217, 222});
  DrawWords(canvas, text, random, bx0 + X(14), by0 + X(10), bx0 + X(400), 4, {{40, 40, 40}});
  canvas.Fill(bx0, by0 + X(36), bx1, by0 + X(76), {247, 248, 250});
  canvas.Fill(bx0 + X(90), by0 + X(42), bx1 - X(90), by0 + X(70), {255, 255, 255});
  canvas.Frame(bx0 + X(90), by0 + X(42), bx1 - X(90), by0 + X(70), std::max(1, X(1)), {190, 195, 200});
  DrawWords(canvas, text, random, bx0 + X(104), by0 + X(48), bx1 - X(100), 6, {{60, 64, 67}});
  for (int i = 0; i < 3; ++i) {
    const int cx = bx0 + X(14) + i * X(26);
    canvas.Fill(cx, by0 + X(48), cx + X(16), by0 + X(64), {95, 99, 104});
  }
  canvas.Fill(bx0, by0 + X(76), bx1, by1, {255, 255, 255});
  int y = by0 + X(96);
  DrawWords(canvas, heading, random, bx0 + X(30), y, bx1 - X(30), 5, {{32, 33, 36}});
  y += heading.CellHeight + X(16);
  const int photoHeight = X(330);
  DrawPhoto(canvas, bx0 + X(30), y, bx1 - X(30), y + photoHeight, s);
  y += photoHeight + X(20);
  const std::vector<Rgb> prose = {{60, 64, 67}, {60, 64, 67}, {60, 64, 67}, {26, 13, 171}};
  for (; y + lineHeight < by1 - X(70); y += lineHeight) {
    if (random.Below(6) == 0) continue;  // a paragraph break
    DrawWords(canvas, text, random, bx0 + X(30), y, bx1 - X(30), 12, prose);
  }
  for (int b = 0; b < 3; ++b) {
    const int x0 = bx0 + X(30) + b * X(150);
    canvas.VerticalGradient(x0, by1 - X(56), x0 + X(130), by1 - X(20), {66, 133, 244}, {51, 103, 214});
    DrawWords(canvas, text, random, x0 + X(16), by1 - X(47), x0 + X(120), 1, {{255, 255, 255}});
  }

  // The taskbar.
  canvas.Fill(0, H - X(40), W, H, {32, 32, 36});
  for (int i = 0; i < 12; ++i) {
    const int x0 = X(12) + i * X(46);
    canvas.VerticalGradient(x0, H - X(34), x0 + X(28), H - X(6),
                            {80 + 13 * i, 200 - 9 * i, 120 + 7 * i}, {40 + 9 * i, 90 + 5 * i, 200 - 11 * i});
  }
  DrawWords(canvas, text, random, W - X(120), H - X(30), W - X(10), 2, {{230, 230, 230}});
}

void Put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

}  // namespace

std::vector<std::uint8_t> MakeCorpusDib(CorpusKind kind, int width, int height, int bitCount) {
  const std::size_t stride = (static_cast<std::size_t>(width) * bitCount + 31) / 32 * 4;
  std::vector<std::uint8_t> dib(40 + stride * static_cast<std::size_t>(height), 0);
  Put32(&dib[0], 40);
  Put32(&dib[4], static_cast<std::uint32_t>(width));
  Put32(&dib[8], static_cast<std::uint32_t>(height));  // positive: bottom-up rows
  dib[12] = 1;                                           // planes
  dib[14] = static_cast<std::uint8_t>(bitCount);
  Put32(&dib[16], 0);  // BI_RGB
  Put32(&dib[20], static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height)));
  Put32(&dib[24], 3780);  // 96 dots per inch
  Put32(&dib[28], 3780);

  Canvas canvas{dib.data() + 40, width, height, bitCount / 8, stride};
  if (kind == CorpusKind::Photo) {
    DrawPhoto(canvas, 0, 0, width, height, width / 1920.0);
  } else {
    DrawScreenshot(canvas);
  }
  return dib;
}
