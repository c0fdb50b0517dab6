#pragma once
// An opened ISO image as the scan and the extraction read it through libcdio: UDF when the image has a
// UDF root, otherwise ISO 9660 (Rock Ridge names when present, else Joliet, else translated plain names).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cdio/iso9660.h>
#include <cdio/udf.h>

#include "platform/files.h"

inline constexpr uint32_t kIsoBlockSize = 2048;

struct IsoExtent {
  uint32_t lsn;
  uint64_t size;
};

// One directory entry of the ISO 9660 tree; a file written in several extents is one entry.
struct IsoDirEntry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  std::vector<IsoExtent> extents;
  // A Rock Ridge symbolic link (its size and extents are the record's own, not the target's).
  bool isLink = false;
  std::string linkTarget;
  // Not 0: the data is zisofs, zlib blocks of 2^n bytes, and size is the decoded size.
  uint8_t zisofsBlockLog2 = 0;
};

struct IsoDirRecord;

// libudf reads a file entry's extended attributes and allocation descriptors wherever their lengths
// point: an entry udf_readdir just gave is used only when they lie within its block.
bool UdfEntryIsSound(const udf_dirent_t* entry);
// A folder from udf_opendir (or the root) is read with udf_readdir only when this holds: its entry is
// sound and libudf's walk over its entries stays within the folder's data.
bool UdfFolderIsSound(const udf_dirent_t* folder);
// Where the file entry of the entry udf_readdir just gave lies (partition and block): a folder's
// identity for the walks' check against folder loops.
uint64_t UdfEntryLocation(const udf_dirent_t* entry);
// The name of the entry udf_readdir just gave, as UTF-8: libudf gives 8-bit names as they are stored
// (Latin-1) and 16-bit names already as UTF-8. Null when libudf gave none.
std::optional<std::string> UdfEntryName(const udf_dirent_t* entry);

// Routes libcdio's log messages to nowhere (once per process).
void SilenceIsoLibraryLog();

// Names of the image compare in any letter case (ASCII letters).
bool IsoNameEqualNoCase(const std::string& a, const std::string& b);

class IsoImageSource {
 public:
  IsoImageSource() = default;
  ~IsoImageSource();
  IsoImageSource(const IsoImageSource&) = delete;
  IsoImageSource& operator=(const IsoImageSource&) = delete;

  // UDF first unless isoOnly; false when the image is neither.
  bool Open(const std::string& hostPath, bool isoOnly = false);
  // The same for an image by program path: the library reads the file opened here (a regular file,
  // opened without waiting), held while the source is open, never what a link or a rename on the
  // volume puts at the name later.
  bool OpenProgramFile(const char16_t* path, bool isoOnly = false);
  void Close();

  bool IsUdf() const { return udfRoot_ != nullptr; }
  uint8_t JolietLevel() const { return jolietLevel_; }
  udf_t* Udf() const { return udf_; }
  // The UDF root entry, owned by the source, checked as UdfFolderIsSound checks folders.
  udf_dirent_t* UdfRoot() const { return udfRoot_; }
  // A copy of the root for one walk, which udf_readdir frees at its end; null without UDF.
  udf_dirent_t* OpenUdfRoot() const;

  // ISO 9660 listing of a folder by ISO path ("" or "/dir/sub"), without "." and "..", read by the
  // program itself: Rock Ridge names whole, links, moved folders where they stood and zisofs files
  // known; Joliet names whole.
  bool ListIso9660(const std::string& isoPath, std::vector<IsoDirEntry>& out) const;
  // The file at isoPath ("/dir/name"), its parts matched as written or else in any letter case.
  bool FindIso9660(const std::string& isoPath, IsoDirEntry* out) const;
  // The UDF file at isoPath, each part matched in any letter case; null when missing, a folder, or
  // on the way through a damaged entry. Free it with udf_dirent_free.
  udf_dirent_t* OpenUdfFile(const std::string& isoPath) const;
  // The file a symbolic link of folder dirIsoPath leads to inside the image, through further links;
  // false when it leads outside the image, to a folder, nowhere, or round in a loop.
  bool ResolveIso9660Link(const std::string& dirIsoPath, const std::string& target, IsoDirEntry* out) const;
  // Reads `blocks` blocks at lsn; the bytes read, negative on failure.
  int64_t ReadIso9660(uint32_t lsn, void* buffer, uint32_t blocks) const;

  // Reads the whole file at isoPath (leading "/" optional) when it is at most `limit` bytes;
  // false when it is missing, larger, or cannot be read in full.
  bool ReadFile(const std::string& isoPath, std::string* bytes, uint64_t limit) const;
  // The first `count` bytes of the file at isoPath, fewer when it is shorter; false when it is
  // missing or cannot be read that far.
  bool ReadFileHead(const std::string& isoPath, std::string* bytes, size_t count) const;

 private:
  std::unique_ptr<platform::File> file_;  // the image opened by OpenProgramFile
  iso9660_t* iso_ = nullptr;
  udf_t* udf_ = nullptr;
  udf_dirent_t* udfRoot_ = nullptr;
  uint8_t jolietLevel_ = 0;

  // Whether libiso9660 can read the root's records, or those of the folder known at folders_[key];
  // a refusal is logged.
  bool Iso9660RootIsSound();
  bool Iso9660FolderIsSound(const std::string& key) const;
  // The folder's records (extent.size bytes) as read, checked as the roads need; a refusal is logged.
  bool ReadFolder(const std::string& key, const IsoExtent& extent, std::string* data) const;
  bool ReadRecords(const std::string& key, const IsoExtent& extent, std::vector<IsoDirRecord>* records) const;
  // The extent of the folder a CL entry leads to.
  bool MovedFolder(uint32_t lsn, IsoExtent* out) const;
  // The folder the moved folders were put in (RE records and nothing else).
  bool HoldsOnlyMovedFolders(const std::string& key, const IsoExtent& extent) const;
  std::string EntryName(const IsoDirRecord& r) const;
  bool rockRidge_ = false;
  uint32_t suspSkip_ = 0;
  bool checkSystemUse_ = false;  // the root declares system use entries
  // Extents of the folders known so far by ISO path ("" for the root), learnt from their parent's listing.
  mutable std::map<std::string, IsoExtent> folders_;
  // The listings of the folders on the way to the last file FindIso9660 looked up, the root's first:
  // links of one folder lead through the same folders, whose listings are long in a system tree.
  mutable std::vector<std::pair<std::string, std::vector<IsoDirEntry>>> foundWay_;
};

// A run of whole blocks of the image and the bytes of the file it holds (the last block may be short).
struct IsoRun {
  uint32_t lsn = 0;
  uint32_t blocks = 0;
  uint64_t bytes = 0;
};

// Sequential reader of one file's data in runs of blocks.
class IsoFileReader {
 public:
  // ISO 9660 file.
  IsoFileReader(const IsoImageSource& source, const IsoDirEntry& entry);
  // UDF file: reads through the entry's own position.
  explicit IsoFileReader(udf_dirent_t* udfFile, uint64_t size);
  // Reads up to maxBlocks whole blocks (the file's last block may be short); bytes read, 0 at the end,
  // negative on a read error.
  int64_t Read(void* buffer, uint32_t maxBlocks);
  // Stored ISO 9660 data only: where the next run of up to maxBlocks lies, moving on past it as Read
  // does, for a caller that copies it itself. False at the end, on a bad extent, for a UDF file or a
  // zisofs one.
  bool NextRun(uint32_t maxBlocks, IsoRun* run);
  // Whether the file's data lies in the image as it is (NextRun can give it).
  bool InRuns() const { return udfFile_ == nullptr && zisofsBlockLog2_ == 0; }

 private:
  int64_t ReadZisofs(uint8_t* buffer, uint32_t maxBlocks);
  bool ReadStored(uint64_t offset, size_t length, std::string* out) const;
  bool DecodeZisofsBlock();

  const IsoImageSource* source_ = nullptr;
  std::vector<IsoExtent> extents_;
  size_t extent_ = 0;
  uint64_t offsetInExtent_ = 0;
  udf_dirent_t* udfFile_ = nullptr;
  uint64_t left_ = 0;
  // zisofs: the block pointers from the file's header, the next block to decode, and what is left of
  // the last one decoded.
  uint8_t zisofsBlockLog2_ = 0;
  uint64_t zisofsSize_ = 0;
  std::vector<uint32_t> zisofsPointers_;
  size_t zisofsNext_ = 0;
  std::string decoded_;
  size_t decodedAt_ = 0;
};

// One file of the image opened for reading, from its UDF tree or its ISO 9660 tree.
class IsoOpenFile {
 public:
  IsoOpenFile() = default;
  ~IsoOpenFile();
  IsoOpenFile(const IsoOpenFile&) = delete;
  IsoOpenFile& operator=(const IsoOpenFile&) = delete;
  // isoPath with or without its leading "/"; false when it is missing or a folder.
  bool Open(const IsoImageSource& source, const std::string& isoPath);
  uint64_t Size() const { return size_; }
  IsoFileReader& Reader() { return *reader_; }

 private:
  udf_dirent_t* udf_ = nullptr;
  uint64_t size_ = 0;
  std::optional<IsoFileReader> reader_;
};
