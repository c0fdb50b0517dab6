/*
 * Drives the decompression library under test and builds input streams for its tests.
 * UnpackFileFromHandles and UnpackFileToBuffer point the global current at a RunState that ties
 * the library's message, read, write and progress callbacks to an UnpackRun. Each of them then
 * calls UncompressInit, one entry point and UncompressExit, and finally clears current. The
 * message callback finds its run only through that global, so runs must not overlap. The remaining
 * functions are pure builders: SampleData for reproducible input, LsbBitWriter for hand-made bit
 * streams, and raw DEFLATE, gzip, zip and .Z encoders whose overridable fields let tests craft
 * malformed headers.
 */
#include "support/decompress_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include <zlib.h>

#include "base/wide_string.h"
#include "media/decompress/decompress.h"
#include "platform/raw_fd.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace testsupport {
namespace {

// The per-run settings copied from UnpackOptions, plus the read counter; it is the context pointer
// that ReadThrough, WriteCapture and Progress receive.
struct RunState {
  UnpackRun* run = nullptr;
  unsigned readLimit = 0;
  std::atomic<std::uint32_t>* cancelWord = nullptr;
  std::uint64_t cancelAfter = 0;
  // The running total of bytes returned by reads over the whole run, compared with cancelAfter.
  std::uint64_t readSoFar = 0;
  int writeResult = 0;
  bool discardOutput = false;
};

// The message callback has no context argument, so it reaches the run through this pointer; while
// it is null, messages are dropped.
RunState* current = nullptr;

void CaptureMessage(const char* format, ...) {
  // vsnprintf cuts longer messages to 1023 characters plus the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (current) current->run->messages.emplace_back(text);
}

int ReadThrough(void* context, int fd, void* buffer, unsigned count) {
  auto* st = static_cast<RunState*>(context);
  // A non-zero readLimit caps each read: with a limit of 7, a 4096-byte request returns at most 7
  // bytes, which exercises the library's handling of short reads.
  if (st->readLimit && count > st->readLimit) count = st->readLimit;
  int n = platform::RawFdRead(fd, buffer, count);
  if (n > 0) {
    st->readSoFar += static_cast<unsigned>(n);
    // Cancellation is raised from inside the read path once the total reaches cancelAfter: with
    // cancelAfter 1000 and 512-byte reads, the second read sets the word.
    if (st->cancelWord && st->cancelAfter && st->readSoFar >= st->cancelAfter) st->cancelWord->store(1);
  }
  return n;
}

int WriteCapture(void* context, int, const void* data, unsigned count) {
  auto* st = static_cast<RunState*>(context);
  st->run->writeCalls++;
  // A forced result is returned before anything is counted, so writeCalls still rises while
  // outputBytes and output stay untouched.
  if (st->writeResult) return st->writeResult;
  st->run->outputBytes += count;
  if (!st->discardOutput) st->run->output.append(static_cast<const char*>(data), count);
  // Returning the full count reports every byte as taken.
  return static_cast<int>(count);
}

void Progress(void* context, std::uint64_t count) {
  auto* st = static_cast<RunState*>(context);
  st->run->lastProgress = count;
  st->run->progressCalls++;
}

}  // namespace

int OpenHostFileForReading(const std::string& hostPath) {
  std::u16string program;
  // Returns -1 when the host path has no program path in the volume namespace.
  if (!platform::VolumeNamespace::FromHostPath(hostPath, &program)) return -1;
  return platform::RawFdOpenRead(program.c_str());
}

std::string ProgramPathOf(const std::string& hostPath) {
  std::u16string program;
  // Without a mapping the host path is returned unchanged; if the UTF-8 conversion yields null,
  // the result is empty.
  if (!platform::VolumeNamespace::FromHostPath(hostPath, &program)) return hostPath;
  char* utf8 = WideToUtf8(program.c_str());
  std::string out = utf8 ? utf8 : "";
  std::free(utf8);
  return out;
}

UnpackRun UnpackFileFromHandles(const std::string& path, int kind, const UnpackOptions& options) {
  UnpackRun run;
  RunState st;
  st.run = &run;
  st.readLimit = options.readLimit;
  // const is dropped so that ReadThrough can store into the word the test handed in.
  st.cancelWord = const_cast<std::atomic<std::uint32_t>*>(options.cancel);
  st.cancelAfter = options.cancelAfter;
  st.writeResult = options.writeResult;
  st.discardOutput = options.discardOutput;
  current = &st;
  int source = OpenHostFileForReading(path);
  if (source < 0) {
    // -1000 marks a source that could not be opened; the library is not initialized on this path.
    run.result = -1000;
    current = nullptr;
    return run;
  }
  if (options.useCallbacks) {
    // WriteCapture ignores its descriptor argument, so passing the source as the target does not
    // change where the output goes.
    UncompressInit(CaptureMessage, ReadThrough, WriteCapture, Progress, options.cancel, &st);
    run.result = UncompressFromHandles(source, source, kind);
  } else {
    // The library writes the target itself: a temporary file read back afterwards.
    std::FILE* f = std::tmpfile();
    UncompressInit(CaptureMessage, nullptr, nullptr, Progress, options.cancel, &st);
    // fileno hands the library a descriptor of the temporary file; after flushing and rewinding,
    // its contents are read back into output.
    run.result = UncompressFromHandles(source, fileno(f), kind);
    std::fflush(f);
    std::rewind(f);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) run.output.append(buf, n);
    std::fclose(f);
  }
  // UncompressExit runs before current is cleared, so messages logged during teardown still reach
  // run.
  UncompressExit();
  platform::RawFdClose(source);
  current = nullptr;
  return run;
}

UnpackRun UnpackFileToBuffer(const std::string& path, unsigned size, int kind) {
  UnpackRun run;
  RunState st;
  st.run = &run;
  current = &st;
  std::atomic<std::uint32_t> status{0};
  // Sixteen guard bytes of 0x5A follow the size bytes the library may use; each guard byte found
  // changed afterwards adds one message.
  std::vector<char> buffer(size + 16, '\x5A');
  // There are no read, write or progress callbacks and the context is null; status only serves as
  // a cancel word that is never set.
  UncompressInit(CaptureMessage, nullptr, nullptr, nullptr, &status, nullptr);
  run.result = UncompressToBuffer(ProgramPathOf(path).c_str(), buffer.data(), size, kind);
  UncompressExit();
  // A positive result is taken as the number of bytes written into the buffer.
  if (run.result > 0) run.output.assign(buffer.data(), static_cast<std::size_t>(run.result));
  for (unsigned i = size; i < size + 16; ++i)
    if (buffer[i] != '\x5A') run.messages.emplace_back("test: bytes written past the buffer");
  current = nullptr;
  return run;
}

int RunPacker(const std::string& commandTemplate, const std::string& in, const std::string& out) {
  std::string cmd = commandTemplate;
  // Every occurrence of each placeholder is replaced with the quoted path, so both %IN% and %OUT%
  // may appear more than once.
  for (auto [key, value] : {std::pair<std::string, std::string>{"%IN%", ShellQuote(in)}, {"%OUT%", ShellQuote(out)}})
    for (std::size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
  return Run(cmd).exitCode;
}

bool HasMessage(const UnpackRun& run, const std::string& text) {
  for (const auto& m : run.messages)
    if (m == text) return true;
  return false;
}

std::string SampleData(const std::string& kind, std::size_t size, std::uint32_t seed) {
  // A given kind, size and seed regenerate the same mt19937 sequence, so tests can rebuild the
  // same input.
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  if (kind == "zeros") return std::string(size, '\0');
  if (kind == "random") {
    while (out.size() < size) out.push_back(static_cast<char>(rng() & 0xFF));
    return out;
  }
  if (kind == "text") {
    static const char* const kWords[] = {
        "the",     "disk",    "image",  "boot",    "partition", "sector", "volume", "of",     "and",
        "to",      "Windows", "files",  "setup",   "driver",    "is",     "a",      "with",   "copy",
        "restore", "backup",  "system", "for",     "loader",    "in",     "table",  "entry",  "media",
        "USB",     "drive",   "format", "cluster", "bytes",     "read",   "write",  "errors", "on"};
    // Words per line are 1 plus a geometric draw with p 0.08, about 12.5 on average ((1-p)/p is
    // 11.5).
    std::geometric_distribution<int> lineLen(0.08);
    while (out.size() < size) {
      int words = 1 + lineLen(rng);
      for (int w = 0; w < words; ++w) {
        if (w) out.push_back(' ');
        out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        // About one word in 23 gets a number up to 99999 appended, and about one line in 7 ends
        // with a period and CRLF instead of a bare LF.
        if (rng() % 23 == 0) out += std::to_string(rng() % 100000);
      }
      out += (rng() % 7 == 0) ? ".\r\n" : "\n";
    }
    // The last line is cut so that the result is exactly size bytes.
    out.resize(size);
    return out;
  }
  // binary: little-endian records with counters and small fields, runs of one byte, x86-like call
  // instructions and stretches of noise.
  std::uint32_t counter = rng();
  while (out.size() < size) {
    // One of five block shapes is chosen at random until size is reached; the last block usually
    // overshoots and is trimmed below.
    switch (rng() % 5) {
      // Sixteen 6-byte records, each an incrementing 32-bit counter followed by a 16-bit value
      // below 64, in host byte order.
      case 0: {
        for (int i = 0; i < 16; ++i) {
          std::uint32_t v = counter++;
          out.append(reinterpret_cast<const char*>(&v), 4);
          std::uint16_t small = static_cast<std::uint16_t>(rng() % 64);
          out.append(reinterpret_cast<const char*>(&small), 2);
        }
        break;
      }
      case 1:
        // A run of 1 to 300 identical bytes, 0xFF one time in four and 0 otherwise.
        out.append(1 + rng() % 300, static_cast<char>(rng() % 4 == 0 ? 0xFF : 0));
        break;
      case 2: {
        for (int i = 0; i < 12; ++i) {
          // Byte E8, then a 32-bit displacement in -32768..32767 and 1 to 5 bytes from the front
          // of a fixed instruction-like string.
          out.push_back(static_cast<char>(0xE8));
          std::int32_t rel = static_cast<std::int32_t>(rng() % 65536) - 32768;
          out.append(reinterpret_cast<const char*>(&rel), 4);
          out.append("\x48\x89\xC1\x8B\x45", 1 + rng() % 5);
        }
        break;
      }
      case 3:
        // Between 8 and 71 bytes of noise.
        for (int i = 0, n = 8 + static_cast<int>(rng() % 64); i < n; ++i) out.push_back(static_cast<char>(rng()));
        break;
      default:
        // Repeats 4 to 203 bytes starting up to 4000 bytes back, which gives the data matches a
        // compressor can find; it waits for 4096 bytes so that from cannot fall below zero.
        if (out.size() > 4096) {
          std::size_t from = out.size() - 1 - rng() % 4000;
          std::size_t len = 4 + rng() % 200;
          for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        }
        break;
    }
  }
  out.resize(size);
  return out;
}

// Low bits of value go out lowest first; stream bit n lands in byte n/8 at position n%8, and a
// zero byte is appended at each byte boundary. Example: Put(5,3) on an empty writer gives 0x05,
// then Put(1,1) sets bit 3, giving 0x0D.
void LsbBitWriter::Put(std::uint32_t value, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i, ++bits_) {
    if ((bits_ & 7) == 0) bytes_.push_back('\0');
    if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (bits_ & 7)));
  }
}

void LsbBitWriter::PutCode(std::uint32_t code, unsigned length) {
  // Writes from the top bit down, so a 3-bit code 110 enters the stream as 1, 1, 0.
  for (unsigned i = length; i-- > 0;) Put((code >> i) & 1, 1);
}

// Only the counter moves, for example 13 bits becomes 16: the skipped bits are already zero, and
// the next Put starts a fresh byte.
void LsbBitWriter::AlignToByte() { bits_ = (bits_ + 7) & ~std::uint64_t{7}; }

std::string LsbBitWriter::Finish() { return bytes_; }

std::string RawDeflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  // windowBits -15 asks zlib for raw DEFLATE with no zlib header or checksum.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  // deflateBound is the worst-case output size, so a single Z_FINISH call can finish the stream.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t Crc32Of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace {
void PutLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string GzipMember(const std::string& deflated, std::uint32_t crc, std::uint32_t size, std::uint8_t flags) {
  // Gzip magic 1F 8B and method 8 (deflate), then the flag byte; the six bytes after it are a zero
  // modification time, zero extra flags and OS 3.
  std::string out = "\x1F\x8B\x08";
  out.push_back(static_cast<char>(flags));
  out += std::string("\x00\x00\x00\x00\x00\x03", 6);
  // Optional fields follow the gzip layout in its order: 0x04 extra (a 2-byte length, then 7
  // bytes), 0x08 name and 0x10 comment as zero-terminated strings (9 and 10 bytes count the
  // terminator), and 0x02 a header CRC, here the fixed 0xBEEF.
  if (flags & 0x04) {
    PutLe(out, 7, 2);
    out += "extra!!";
  }
  if (flags & 0x08) out += std::string("disk.img", 9);
  if (flags & 0x10) out += std::string("a comment", 10);
  if (flags & 0x02) PutLe(out, 0xBEEF, 2);
  out += deflated;
  // The trailer is the CRC-32 and the size, both 4-byte little-endian.
  PutLe(out, crc, 4);
  PutLe(out, size, 4);
  return out;
}

std::string ZipLocalEntry(const ZipEntrySpec& spec) {
  // An empty payload means the data deflated at level 9; tests supply a payload to store bytes raw
  // or to corrupt them.
  std::string payload = spec.payload.empty() ? RawDeflate(spec.data, 9) : spec.payload;
  // Local file header: signature, version needed 20, flags, method, a zero time and date, CRC,
  // both sizes, then the name and extra lengths.
  std::string out = "PK\x03\x04";
  PutLe(out, 20, 2);
  PutLe(out, spec.flags, 2);
  PutLe(out, spec.method, 2);
  PutLe(out, 0, 4);
  // -1 in crc or a size field means derive it; any other value is written as given, even a wrong
  // one, cut to 32 bits by PutLe.
  PutLe(out, spec.crc < 0 ? Crc32Of(spec.data) : static_cast<std::uint32_t>(spec.crc), 4);
  PutLe(out, spec.compressedSize < 0 ? payload.size() : static_cast<std::uint64_t>(spec.compressedSize), 4);
  PutLe(out, spec.size < 0 ? spec.data.size() : static_cast<std::uint64_t>(spec.size), 4);
  PutLe(out, spec.name.size(), 2);
  PutLe(out, spec.extra.size(), 2);
  return out + spec.name + spec.extra + payload;
}

// The central directory signature, then version made by and version needed, both 0x14 (20).
std::string ZipCentralDirectoryStart() { return std::string("PK\x01\x02\x14\x00\x14\x00", 8); }

std::string PackLzw(const std::string& data, unsigned maxBits, bool blockMode, std::size_t badCodeAt) {
  // compress's magic 1F 9D, then a byte holding maxBits with 0x80 set for block mode.
  std::string out = "\x1F\x9D";
  out.push_back(static_cast<char>(maxBits | (blockMode ? 0x80 : 0)));
  LsbBitWriter w;
  unsigned bits = 9;
  std::uint64_t groupStart = 0;
  // In block mode code 256 is reserved for clearing the table, so new entries start at 257.
  unsigned next = blockMode ? 257 : 256;
  // One past the highest code the table may hold, for example 65536 when maxBits is 16.
  const unsigned largest = 1u << maxBits;
  std::unordered_map<std::uint32_t, unsigned> table;  // (prefix << 8 | byte) -> code
  std::size_t emitted = 0;
  auto emit = [&](unsigned code) {
    // The code at index badCodeAt (counting from zero) is replaced by next+1, or by the top code
    // of the current width when next+1 does not fit.
    if (badCodeAt && emitted == badCodeAt) code = next + 1 < (1u << bits) ? next + 1 : (1u << bits) - 1;
    ++emitted;
    w.Put(code, bits);
  };
  unsigned decoderNext = next;  // the decoder adds no entry for the first code, so it runs one behind
  auto grow = [&]() {
    // Runs after each emitted code; the decoder's counter starts moving only from the second code
    // and stops at largest.
    if (emitted > 1 && decoderNext < largest) ++decoderNext;
    // The decoder widens its codes once its next free code passes the mask of the current width,
    // skipping to the end of the group of eight codes it is in. A 9-bit stream moves to 10 bits when
    // its table is full, as compress does.
    if (decoderNext > (1u << bits) - 1 && (bits < maxBits || bits == 9)) {
      // Padding runs to the end of the current group of eight codes, counted from where this width
      // began: at 9 bits a group is 72 bits, so with groupStart 0 and 100 bits written, the writer
      // pads to 144.
      std::uint64_t group = bits * 8;
      std::uint64_t pos = w.bitCount();
      std::uint64_t target = groupStart + (pos - groupStart + group - 1) / group * group;
      while (w.bitCount() < target) w.Put(0, 1);
      groupStart = target;
      ++bits;
    }
  };
  // Empty input yields only the three header bytes.
  if (data.empty()) return out;
  unsigned prefix = static_cast<std::uint8_t>(data[0]);
  // Greedy LZW: the prefix is extended while the pair is in the table; otherwise the prefix is
  // emitted, the pair gets the next code while room remains, and the byte starts a new prefix.
  for (std::size_t i = 1; i < data.size(); ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(data[i]);
    auto it = table.find(prefix << 8 | c);
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    if (next < largest) table[prefix << 8 | c] = next++;
    grow();
    prefix = c;
  }
  // The prefix still pending at the end of the input is the last code.
  emit(prefix);
  return out + w.Finish();
}

}  // namespace testsupport
