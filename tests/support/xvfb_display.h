#pragma once
// An X server of the test's own (Xvfb) and screenshots of it read from xwd's output.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class OwnXvfb {
 public:
  OwnXvfb() = default;
  ~OwnXvfb() { Stop(); }
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;

  // Starts Xvfb on a display number nobody uses; false when none could be had.
  bool Start(int width = 1024, int height = 768);
  void Stop();
  const std::string& display() const { return display_; }

 private:
  int pid_ = 0;
  std::string display_;
};

// Pixels as 0xRRGGBB, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Writes the area (x, y, w, h) as a PNG file.
  bool SavePng(const std::string& path, int x, int y, int w, int h) const;
};

// The whole screen of `display` through xwd; false when xwd fails or its output is not understood.
bool TakeScreenshot(const std::string& display, Screenshot* out);

// Whether two colours differ by at most `tolerance` in each channel.
bool ColorNear(uint32_t a, uint32_t b, int tolerance = 8);

}  // namespace testsupport
