// Draws the application icon, one 32 x 32 image in 32-bit colour, and writes it as an .ico:
// a script page with a badge whose arrow stands for rewriting. Built and run on the build
// machine, so the icon needs no binary file in the sources.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Rgb {
  double r, g, b;
};

struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

struct Point {
  double x, y;
};

using Shape = std::function<bool(double, double)>;

std::vector<Pixel> image(kSize* kSize);

// Lays colour over the image where the shape covers it, edges by the share of samples inside.
void Fill(const Shape& inside, Rgb c) {
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          if (inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples)) ++hits;
        }
      }
      const double a = double(hits) / (kSamples * kSamples);
      if (a == 0) continue;
      Pixel& p = image[y * kSize + x];
      const double out = a + p.a * (1 - a);
      p.r = (c.r * a + p.r * p.a * (1 - a)) / out;
      p.g = (c.g * a + p.g * p.a * (1 - a)) / out;
      p.b = (c.b * a + p.b * p.a * (1 - a)) / out;
      p.a = out;
    }
  }
}

Shape Polygon(std::vector<Point> pts) {
  return [pts](double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      if ((pts[i].y > y) != (pts[j].y > y) &&
          x < (pts[j].x - pts[i].x) * (y - pts[i].y) / (pts[j].y - pts[i].y) + pts[i].x) {
        in = !in;
      }
    }
    return in;
  };
}

Shape Box(double x0, double y0, double x1, double y1) {
  return [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
}

Shape Disc(double cx, double cy, double r) {
  return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= r; };
}

void Draw() {
  const Rgb outline{0.30, 0.33, 0.38}, paper{1, 1, 1}, fold{0.84, 0.87, 0.91};
  const Rgb text{0.42, 0.55, 0.72}, badge_rim{0.75, 0.38, 0.08}, badge{0.95, 0.56, 0.17};
  const Rgb white{1, 1, 1};
  // The page with its top-right corner folded over.
  Fill(Polygon({{4, 1}, {17, 1}, {25, 9}, {25, 31}, {4, 31}}), outline);
  Fill(Polygon({{5, 2}, {16.6, 2}, {24, 9.4}, {24, 30}, {5, 30}}), paper);
  Fill(Polygon({{16, 1.5}, {16, 10}, {24.5, 10}}), outline);
  Fill(Polygon({{17, 3}, {17, 9}, {23, 9}}), fold);
  // Lines of script.
  const double lengths[] = {8, 11, 6, 10, 7};
  for (int i = 0; i < 5; ++i) Fill(Box(8, 12 + 3.5 * i, 8 + lengths[i], 13.5 + 3.5 * i), text);
  // The badge and its arrow.
  Fill(Disc(23.5, 23.5, 8), badge_rim);
  Fill(Disc(23.5, 23.5, 7), badge);
  Fill(Box(18.5, 22.4, 24.5, 24.6), white);
  Fill(Polygon({{23.5, 18.8}, {28.3, 23.5}, {23.5, 28.2}}), white);
}

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

void Put32(std::vector<std::uint8_t>& out, unsigned v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

std::uint8_t Byte(double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); }

std::vector<std::uint8_t> Encode() {
  const unsigned mask_row = kSize / 8;  // 1 bit a pixel, rows padded to 4 bytes
  const unsigned image_bytes = kSize * kSize * 4 + mask_row * kSize;
  std::vector<std::uint8_t> out;
  // Icon directory with one entry.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  out.push_back(kSize);
  out.push_back(kSize);
  out.push_back(0);
  out.push_back(0);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 40 + image_bytes);
  Put32(out, 6 + 16);
  // Bitmap header: the height counts the colour rows and the mask rows.
  Put32(out, 40);
  Put32(out, kSize);
  Put32(out, kSize * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, image_bytes);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  // Rows bottom up, BGRA.
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; ++x) {
      const Pixel& p = image[y * kSize + x];
      out.push_back(Byte(p.b));
      out.push_back(Byte(p.g));
      out.push_back(Byte(p.r));
      out.push_back(Byte(p.a));
    }
  }
  // The mask marks fully transparent pixels, for systems that ignore the alpha.
  for (int y = kSize - 1; y >= 0; --y) {
    for (unsigned byte = 0; byte < mask_row; ++byte) {
      std::uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (Byte(image[y * kSize + byte * 8 + bit].a) == 0) bits |= 0x80 >> bit;
      }
      out.push_back(bits);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUT.ico\n");
    return 2;
  }
  Draw();
  const std::vector<std::uint8_t> bytes = Encode();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
