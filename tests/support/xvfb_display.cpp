/*
 * Starts a private Xvfb server and stops it, grabs its root window through xwd, decodes that XWD
 * dump into 0xRRGGBB pixels, and writes a region of them out as a PNG built with zlib.
 * OwnXvfb::Start must succeed before its display name is used, and Stop kills the server and waits
 * until the process has exited. TakeScreenshot fills a Screenshot that SavePng and ColorNear then
 * read.
 */
#include "support/xvfb_display.h"

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace testsupport {

bool OwnXvfb::Start(int width, int height) {
  // Xvfb chooses a free display itself and writes its number once it accepts clients, so tests
  // starting side by side never share one. Without -noreset the server resets whenever its last
  // client leaves, and a client that connects meanwhile is refused; a desktop's server does not.
  TempDir dir;
  const std::string numberFile = dir.path() + "/display";
  auto r = Run("Xvfb -displayfd 3 -screen 0 " + std::to_string(width) + "x" + std::to_string(height) +
               "x24 -nolisten tcp -noreset 3>" + ShellQuote(numberFile) + " >/dev/null 2>&1 & echo $!");
  // The shell prints the background job's pid through echo $!; atoi gives 0 on empty or garbled
  // output, which counts as failure.
  pid_ = std::atoi(r.output.c_str());
  if (pid_ <= 0) return false;
  // Polls up to 200 times at 50 ms, about 10 s; the number counts only once its trailing newline
  // is there, so a partly written number is not taken.
  for (int i = 0; i < 200; ++i) {
    std::string number = ReadFileBytes(numberFile);
    if (!number.empty() && number.back() == '\n') {
      display_ = ":" + number.substr(0, number.size() - 1);
      return true;
    }
    // Stops waiting early once the server process has already exited.
    if (Run("kill -0 " + std::to_string(pid_)).exitCode != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

void OwnXvfb::Stop() {
  if (pid_ > 0) {
    // Returns only after the process is gone, polling every 50 ms.
    Run("kill " + std::to_string(pid_) + "; while kill -0 " + std::to_string(pid_) +
        " 2>/dev/null; do sleep 0.05; done");
  }
  pid_ = 0;
}

namespace {

// Reads a big-endian 32-bit value, the order in which the XWD header stores its fields.
uint32_t Be32(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8 | static_cast<uint8_t>(d[at + 3]);
}

// Counts the trailing zero bits of a colour mask, the shift that brings that channel down to bit
// 0: 0xFF0000 gives 16, and a mask of 0 gives 0.
int Shift(uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Appends one PNG chunk: the big-endian data length, the 4-byte type and the data, then the CRC-32
// of type and data together.
void PngChunk(std::string* out, const char* type, const std::string& data) {
  auto be = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  be(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out->append(body);
  be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool TakeScreenshot(const std::string& display, Screenshot* out) {
  TempDir dir;
  std::string file = dir.path() + "/screen.xwd";
  if (Run("DISPLAY=" + display + " timeout 20 xwd -root -silent > " + ShellQuote(file)).exitCode != 0) return false;
  std::string d = ReadFileBytes(file);
  // The header fields read below reach byte 80, so shorter files are refused before any of them is
  // read.
  if (d.size() < 100) return false;
  const uint32_t headerSize = Be32(d, 0), format = Be32(d, 8), width = Be32(d, 16), height = Be32(d, 20);
  const uint32_t byteOrder = Be32(d, 28), bitsPerPixel = Be32(d, 44), bytesPerLine = Be32(d, 48);
  const uint32_t red = Be32(d, 56), green = Be32(d, 60), blue = Be32(d, 64), colors = Be32(d, 76);
  const uint32_t bytes = bitsPerPixel / 8;
  if (format != 2 || (bytes != 3 && bytes != 4)) return false;  // ZPixmap of 24 or 32 bits only
  // Pixels follow the header and its colour table of 12-byte entries.
  const size_t start = headerSize + static_cast<size_t>(colors) * 12;
  if (d.size() < start + static_cast<size_t>(bytesPerLine) * height) return false;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  out->pixels.assign(static_cast<size_t>(width) * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = start + static_cast<size_t>(y) * bytesPerLine + static_cast<size_t>(x) * bytes;
      uint32_t v = 0;
      for (uint32_t b = 0; b < bytes; ++b) {
        uint32_t byte = static_cast<uint8_t>(d[at + b]);
        // Byte order 0 means least significant byte first: bytes 30 20 10 00 give 0x00102030,
        // which a red mask of 0xFF0000 turns into red 0x10.
        v |= byteOrder == 0 ? byte << (8 * b) : byte << (8 * (bytes - 1 - b));
      }
      uint32_t r = (v & red) >> Shift(red), g = (v & green) >> Shift(green), bl = (v & blue) >> Shift(blue);
      // Stored as 0xRRGGBB, row after row.
      out->pixels[static_cast<size_t>(y) * width + x] = r << 16 | g << 8 | bl;
    }
  }
  return true;
}

bool Screenshot::SavePng(const std::string& path, int x0, int y0, int w, int h) const {
  std::string raw;
  for (int y = y0; y < y0 + h; ++y) {
    // Each PNG scanline starts with filter type 0 (none), followed by 3 bytes per pixel.
    raw.push_back('\0');
    for (int x = x0; x < x0 + w; ++x) {
      uint32_t p = At(x, y);
      raw.push_back(static_cast<char>(p >> 16));
      raw.push_back(static_cast<char>(p >> 8));
      raw.push_back(static_cast<char>(p));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  z.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // Bit depth 8, colour type 2 (RGB), default compression and filter methods, no interlace.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  PngChunk(&png, "IHDR", ihdr);
  PngChunk(&png, "IDAT", z);
  PngChunk(&png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f.write(png.data(), static_cast<std::streamsize>(png.size()));
  // True only when the file opened and the whole write succeeded.
  return static_cast<bool>(f);
}

// Each of the red, green and blue bytes must differ by at most tolerance: 0x102030 and 0x122E30
// match at tolerance 2, but not at 1.
bool ColorNear(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
    if (ca - cb > tolerance || cb - ca > tolerance) return false;
  }
  return true;
}

}  // namespace testsupport
