#pragma once
// Helpers for the decompression library's tests: run an entry on a file and collect what it did,
// and make reproducible sample data.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct UnpackRun {
  std::int64_t result = 0;
  std::string output;                 // what reached the write callback or the buffer
  std::vector<std::string> messages;  // formatted messages, in order
  std::uint64_t lastProgress = 0;     // the last count the progress callback saw
  unsigned progressCalls = 0;
  unsigned writeCalls = 0;
  std::uint64_t outputBytes = 0;  // bytes the write callback took
};

struct UnpackOptions {
  unsigned readLimit = 0;    // when non-zero, the read callback returns at most this many bytes
  bool useCallbacks = true;  // false: the library reads the source and writes the target itself
  const std::atomic<std::uint32_t>* cancel = nullptr;
  std::uint64_t cancelAfter = 0;  // when non-zero, the cancel word is set once this many bytes were read
  int writeResult = 0;            // when non-zero, what every write returns instead of taking the data
  bool discardOutput = false;     // the written bytes are only counted (in outputBytes)
};

// Opens a host file for reading as the library's descriptor (through its program path).
int OpenHostFileForReading(const std::string& hostPath);
// The program path of a host path, as UTF-8.
std::string ProgramPathOf(const std::string& hostPath);

// Streams the file through UncompressFromHandles.
UnpackRun UnpackFileFromHandles(const std::string& path, int kind, const UnpackOptions& options = {});
// Probes the file through UncompressToBuffer with a buffer of size bytes.
UnpackRun UnpackFileToBuffer(const std::string& path, unsigned size, int kind);

// Runs a packing command line in which %IN% and %OUT% stand for the quoted paths; its exit code.
int RunPacker(const std::string& commandTemplate, const std::string& in, const std::string& out);

// True when some message equals text.
bool HasMessage(const UnpackRun& run, const std::string& text);

// A row of a decoder's table: the packed file, what the unpacker returns and the messages it logs.
struct DecodeCase {
  const char* name;
  std::string file;
  std::int64_t result;
  std::vector<std::string> messages;
};

// Reproducible sample data: "text" (words and lines), "binary" (records, small integers, runs and
// noise), "random", "zeros".
std::string SampleData(const std::string& kind, std::size_t size, std::uint32_t seed = 1);

// Packs values least significant bit first, as DEFLATE and compress lay out their codes.
class LsbBitWriter {
 public:
  void Put(std::uint32_t value, unsigned bits);
  // A Huffman code, whose bits go out most significant first.
  void PutCode(std::uint32_t code, unsigned length);
  void AlignToByte();
  std::string Finish();  // the bytes, the last one padded with zero bits
  std::uint64_t bitCount() const { return bits_; }

 private:
  std::string bytes_;
  std::uint64_t bits_ = 0;
};

// A raw DEFLATE stream made by zlib.
std::string RawDeflate(const std::string& data, int level = 6, int strategy = 0);
std::uint32_t Crc32Of(const std::string& data);

// A gzip member around a raw DEFLATE stream; flags are the header's (extra, name, comment and header
// CRC fields are filled in for the bits set).
std::string GzipMember(const std::string& deflated, std::uint32_t crc, std::uint32_t size, std::uint8_t flags = 0);

struct ZipEntrySpec {
  std::string name = "disk.img";
  std::string data;  // what the entry holds after decompression
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::string extra;
  std::string payload;               // the stored bytes; empty: RawDeflate(data)
  std::int64_t crc = -1;             // -1: the data's CRC
  std::int64_t size = -1;            // -1: the data's size
  std::int64_t compressedSize = -1;  // -1: the payload's size
};
// A local file header with its data.
std::string ZipLocalEntry(const ZipEntrySpec& spec);
// The central-directory signature and a few bytes after it (the walk stops at the signature).
std::string ZipCentralDirectoryStart();

// An LZW (.Z) stream as compress writes it; when badCodeAt is non-zero the code at that index is
// replaced by one past the next free code.
std::string PackLzw(const std::string& data, unsigned maxBits, bool blockMode, std::size_t badCodeAt = 0);

}  // namespace testsupport
