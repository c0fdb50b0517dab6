// Walking an image's tree (scan and extraction), single files, the EFI tree of efi*.img, the XP patch.
#include <cdio/udf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "base/text_ids.h"
#include "media/fat_image_reader.h"
#include "media/image_report.h"
#include "media/image_report_run.h"
#include "media/iso_config.h"
#include "media/iso_local_name.h"
#include "media/program_file.h"
#include "media/setup_file.h"
#include "media/utf8_file.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/path_case.h"
#include "platform/text_encoding.h"

namespace {

constexpr uint32_t kWriteFailedCode = 0xC003001D;
std::atomic<int> writeRetryPauseMs{5000};

bool StartsWithConfig(const std::string& isoPath) { return isoPath.compare(0, 8, "/.config") == 0; }

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  platform::MultiByteToUtf16(platform::kCodePageUtf8, utf8.data(), utf8.size(), &out);
  return out;
}

// Runs `step` (a write at the file's position) with 3 tries, the position restored and a pause before
// each retry. A step that clears its `retry` flag is not tried again.
template <typename Step>
bool WithRetry(ProgramOutputFile& file, Step step) {
  const uint64_t at = file.Position();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(writeRetryPauseMs.load()));
      if (!file.SetPosition(at)) break;
    }
    bool retry = true;
    if (step(&retry)) return true;
    if (!retry) return false;
  }
  if (platform::GetLastError() == 0) platform::SetLastError(kWriteFailedCode);
  return false;
}

bool WriteWithRetry(ProgramOutputFile& file, const void* data, size_t count) {
  return WithRetry(file, [&](bool*) { return file.Write(data, count); });
}

// A local path as the volume spells it: a file or folder that exists in another letter case is the
// same name to Windows and is used as it stands, never doubled.
std::string AsOnVolume(const std::string& local) {
  const std::u16string given = Wide(local);
  std::u16string wide = given;
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  std::u16string spelled = platform::SpellAsOnVolume(wide.c_str());
  // Only the letter case of names differs: the separators stay as given, so the path still lies
  // under the target as written.
  if (spelled == wide || spelled.size() != given.size()) return local;
  for (size_t i = 0; i < given.size(); ++i)
    if (given[i] == u'/') spelled[i] = u'/';
  std::string out;
  return platform::Utf16ToMultiByte(platform::kCodePageUtf8, spelled.data(), spelled.size(), &out) ? out : local;
}

uint32_t BlocksOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + kIsoBlockSize - 1) / kIsoBlockSize); }

// Moves a file of the image to its output run by run. An ISO 9660 file's runs go from the image file
// to the output inside the kernel where the system can, with no copy through our buffer; UDF files,
// outputs that cannot take that, and runs read for progress only go through the buffer.
class RunMover {
 public:
  enum class Result { kOk, kReadError, kWriteError };

  // `writes`: false for a walk that writes nothing (a scan).
  RunMover(const ImageReport& report, const IsoImageSource& source, std::vector<uint8_t>& buffer, bool writes)
      : source_(source), buffer_(buffer) {
    if (!writes || source.IsUdf()) return;
    image_ = platform::File::Open(report.imagePath.GetText(), platform::kAccessRead, platform::kShareRead,
                                  platform::CreateDisposition::OpenExisting);
    if (image_ && !image_->GetSize(&imageBytes_)) image_.reset();
  }

  // The next run of at most `maxBlocks` blocks of the reader's file, its bytes up to `left` written to
  // `out` when given. `blocks` and `bytes` tell what was read and written.
  Result Next(IsoFileReader& reader, uint32_t maxBlocks, uint64_t left, ProgramOutputFile* out, uint64_t* blocks,
              uint64_t* bytes) {
    IsoRun at;
    if (out && image_ && reader.InRuns()) {
      if (!reader.NextRun(maxBlocks, &at)) return Result::kReadError;
      // Whole blocks, as a read of them would need.
      if ((static_cast<uint64_t>(at.lsn) + at.blocks) * kIsoBlockSize > imageBytes_) return Result::kReadError;
      *blocks = at.blocks;
      *bytes = std::min(at.bytes, left);
      const bool copied = WithRetry(*out, [&](bool* retry) {
        if (out->CopyFrom(*image_, static_cast<uint64_t>(at.lsn) * kIsoBlockSize, static_cast<size_t>(*bytes)))
          return true;
        *retry = platform::GetLastError() != ERROR_NOT_SUPPORTED;
        return false;
      });
      if (copied) return Result::kOk;
      if (platform::GetLastError() != ERROR_NOT_SUPPORTED) return Result::kWriteError;
      // Not between these two files: this run and the rest through the buffer.
      image_.reset();
      if (source_.ReadIso9660(at.lsn, buffer_.data(), at.blocks) != static_cast<int64_t>(at.blocks) * kIsoBlockSize)
        return Result::kReadError;
      return WriteWithRetry(*out, buffer_.data(), static_cast<size_t>(*bytes)) ? Result::kOk : Result::kWriteError;
    }
    const int64_t got = reader.Read(buffer_.data(), maxBlocks);
    if (got <= 0) return Result::kReadError;
    *blocks = BlocksOf(static_cast<uint64_t>(got));
    *bytes = std::min<uint64_t>(static_cast<uint64_t>(got), left);
    if (out && !WriteWithRetry(*out, buffer_.data(), static_cast<size_t>(*bytes))) return Result::kWriteError;
    return Result::kOk;
  }

 private:
  const IsoImageSource& source_;
  std::vector<uint8_t>& buffer_;
  std::unique_ptr<platform::File> image_;
  uint64_t imageBytes_ = 0;
};

}  // namespace

void SetIsoWriteRetryPause(int milliseconds) { writeRetryPauseMs = milliseconds; }

namespace {

using Run = ImageReport::Run;

struct Walker {
  ImageReport& report;
  Run& run;
  RunMover mover;
  // Folders the filter passed over; made only when a file below them is written.
  std::vector<std::string> pending = {};

  void MakePendingFolders() {
    for (const auto& folder : pending) CreateDirectoryUtf8(folder.c_str());
    pending.clear();
  }

  // A folder of the image on the target: made now, or later when the filter passes it over.
  void EnterFolder(const std::string& isoPath, const std::string& local) {
    if (run.scan) return;
    if (SkipEntry(isoPath)) {
      pending.push_back(local);
      return;
    }
    MakePendingFolders();
    CreateDirectoryUtf8(local.c_str());
  }

  void LeaveFolder(const std::string& local) {
    if (!pending.empty() && pending.back() == local) pending.pop_back();
  }

  void Count(uint64_t blocks) {
    if (!run.progress || blocks == 0) return;
    const uint64_t before = report.doneBlocks;
    report.doneBlocks += blocks;
    // Report when this run passed a multiple of 128 blocks.
    if ((before + 127) / 128 * 128 < before + blocks && report.totalBlocks) {
      uint64_t percent = report.doneBlocks * 100 / report.totalBlocks;
      if (percent > 100) percent = 100;
      run.progress->SetProgress(run.progress->GetText(kTextCopyingFiles), static_cast<int>(percent));
    }
  }

  bool Fail(const char* what, const std::string& path) {
    DebugLog("%s: %s\n", what, path.c_str());
    return false;
  }

  // Reads a file's data through reader; writes it to out when given. Every block is counted.
  bool Copy(IsoFileReader& reader, uint64_t size, ProgramOutputFile* out, const std::string& local) {
    uint64_t left = size;
    while (left > 0) {
      if (run.Stopped()) return false;
      const uint32_t want = std::min<uint64_t>(kIsoRunBlocks, BlocksOf(left));
      uint64_t blocks = 0, bytes = 0;
      switch (mover.Next(reader, want, left, out, &blocks, &bytes)) {
        case RunMover::Result::kReadError:
          return Fail("Read error", local);
        case RunMover::Result::kWriteError:
          return Fail("Write error", local);
        case RunMover::Result::kOk:
          break;
      }
      Count(blocks);
      left -= bytes;
    }
    return true;
  }

  bool WriteFile(IsoFileReader& reader, const std::string& local, uint64_t size) {
    MakePendingFolders();
    ProgramOutputFile out;
    // A file there already (the user's boot manager, say) is replaced only by a whole one; a new
    // name, as on a fresh stick, is simply made.
    if (!out.Create(Wide(local).c_str(), size, ProgramOutputFile::Mode::NewOrReplace))
      return Fail("Could not create file", local);
    if (!Copy(reader, size, &out, local)) return false;
    if (!out.Close()) return Fail("Write error", local);
    return true;
  }

  // Two entries of one folder that land on one local name (after replacements, or in another
  // letter case) would overwrite each other: the second is refused.
  static bool FirstUse(std::set<std::string>& used, const std::string& local) {
    std::string key = local;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return used.insert(key).second;
  }

  enum class Verdict { Walk, Skip, Stop };
  // Sets `local` to the entry's local path (the folder's path and the safe name) and tells whether
  // the extraction can write it. Names are never cut: a name the extraction refuses, one the host's
  // file systems cannot hold, a path past what Windows opens, or a name that lands on the local name
  // of another entry ends the extraction. The scan notes each in the report, so that a job refuses
  // the image before it wipes the drive, and walks on where it can (a name used twice is walked,
  // so the report still tells all the image holds).
  Verdict Check(std::set<std::string>& used, const std::string& folder, const std::string& name,
                const std::string& isoPath, std::string* local) {
    enum Fault { kNone, kRefused, kNameTooLong, kPathTooLong, kUsedTwice };
    static constexpr const char* kFaultText[] = {"", "Refused name in image", "Name too long for the host",
                                                 "Path too long", "Name used twice in image"};
    std::string safe = name;
    Fault fault = kNone;
    if (!SanitizeImageName(safe) || !PathLiesUnder(run.target, folder + safe)) {
      fault = kRefused;
    } else if (safe.size() > kMaxHostNameBytes) {
      fault = kNameTooLong;
    } else {
      *local = folder + safe;
      const size_t units = Utf16Units(*local);
      if (run.scan && units > report.longestPathUnits) {
        report.longestPathUnits = units;
        report.longestPath = isoPath;
      }
      if (units > kMaxLocalPathUnits)
        fault = kPathTooLong;
      else if (!FirstUse(used, *local))
        fault = kUsedTwice;
    }
    if (fault == kNone) return Verdict::Walk;
    if (!run.scan) {
      Fail(kFaultText[fault], isoPath);
      return Verdict::Stop;
    }
    if (fault == kNameTooLong) {
      if (report.overlongName.empty()) report.overlongName = isoPath;
    } else if (fault != kPathTooLong) {
      report.unwritableNames = true;
      if (report.unwritableName.empty()) report.unwritableName = isoPath;
    }
    return fault == kUsedTwice ? Verdict::Walk : Verdict::Skip;
  }

  bool SkipEntry(const std::string& isoPath) const {
    return StartsWithConfig(isoPath) || (run.filter && run.filter(isoPath.c_str(), run.filterConfig));
  }

  // The names a folder that was there before the walk held, read once as the walk enters it (before it
  // writes there): the names the walk adds are the image's, which FirstUse keeps apart, so each entry is
  // matched against this list rather than the growing folder. Unset where the folder cannot be listed.
  struct NamesBefore {
    std::set<std::u16string> exact;
    std::map<std::u16string, std::u16string> byLowerCase;  // the first name of each, as listed
  };
  static std::u16string LowerCase(std::u16string name) {
    for (char16_t& c : name)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return name;
  }
  std::optional<NamesBefore> ListBefore(const std::string& localFolder, bool existed) {
    if (run.scan || !existed) return std::nullopt;
    NamesBefore names;
    const bool listed = platform::ScanFolder(Wide(localFolder).c_str(), [&](const char16_t* name, auto) {
      names.exact.insert(name);
      names.byLowerCase.emplace(LowerCase(name), name);
      return true;
    });
    return listed ? std::optional<NamesBefore>(std::move(names)) : std::nullopt;
  }

  // `local` (the folder's path and `name`) as the volume spells it when its folder was there before the
  // walk (a folder the walk made holds only the image's names). Tells whether it names a folder there.
  bool Spell(std::string* local, bool folderExisted, const std::optional<NamesBefore>& before,
             const std::string& folder, const std::string& name) {
    if (run.scan || !folderExisted) return false;
    if (!before) {
      *local = AsOnVolume(*local);
      return platform::FolderExists(Wide(*local).c_str());
    }
    const std::u16string wide = Wide(name);
    if (!before->exact.count(wide)) {
      const auto found = before->byLowerCase.find(LowerCase(wide));
      if (found == before->byLowerCase.end()) return false;
      std::string spelled;
      if (platform::Utf16ToMultiByte(platform::kCodePageUtf8, found->second.data(), found->second.size(), &spelled))
        *local = folder + spelled;
    }
    return platform::FolderExists(Wide(*local).c_str());
  }

  bool Iso9660Dir(const std::string& dirIsoPath, const std::string& localFolder, bool existed) {
    std::vector<IsoDirEntry> entries;
    if (!run.source.ListIso9660(dirIsoPath, entries)) return Fail("Could not read folder", dirIsoPath);
    const std::optional<NamesBefore> before = ListBefore(localFolder, existed);
    std::set<std::string> used;
    for (const IsoDirEntry& e : entries) {
      if (run.Stopped()) return false;
      const std::string isoPath = dirIsoPath + "/" + e.name;
      std::string local;
      const Verdict verdict = Check(used, localFolder, e.name, isoPath, &local);
      if (verdict == Verdict::Stop) return false;
      if (verdict == Verdict::Skip) continue;
      const bool folderThere = Spell(&local, existed, before, localFolder, local.substr(localFolder.size()));
      if (e.isDir) {
        EnterFolder(isoPath, local);
        if (!Iso9660Dir(isoPath, local + "/", folderThere)) return false;
        LeaveFolder(local);
        continue;
      }
      // A symbolic link becomes a copy of the file it leads to; one that leads to no file of the
      // image is left out (never written as an empty file).
      IsoDirEntry linked;
      if (e.isLink && !run.source.ResolveIso9660Link(dirIsoPath, e.linkTarget, &linked)) {
        if (!run.scan) DebugLog("Skipped symbolic link: %s -> %s\n", isoPath.c_str(), e.linkTarget.c_str());
        continue;
      }
      const IsoDirEntry& file = e.isLink ? linked : e;
      if (!report.CheckFileEntry(dirIsoPath, file.size, e.name, isoPath)) continue;
      IsoFileReader reader(run.source, file);
      if (SkipEntry(isoPath)) {
        if (!Copy(reader, file.size, nullptr, local)) return false;
        continue;
      }
      if (!WriteFile(reader, local, file.size)) return false;
    }
    return true;
  }

  bool UdfDir(udf_dirent_t* dir, const std::string& dirIsoPath, const std::string& localFolder, bool existed) {
    // udf_readdir frees the entry when it reaches the end; an early return frees it here.
    struct Holder {
      udf_dirent_t* d;
      ~Holder() {
        if (d) udf_dirent_free(d);
      }
    } hold{dir};
    const std::optional<NamesBefore> before = ListBefore(localFolder, existed);
    std::set<std::string> used;
    while ((hold.d = udf_readdir(hold.d)) != nullptr) {
      if (run.Stopped()) return false;
      if (!UdfEntryIsSound(hold.d)) return Fail("Damaged entry in image", dirIsoPath);
      const std::optional<std::string> entryName = UdfEntryName(hold.d);
      if (!entryName) return Fail("Unnamed entry in image", dirIsoPath);
      const std::string& name = *entryName;
      // The parent folder's entry comes without a name.
      if (name.empty() && udf_is_dir(hold.d)) continue;
      const std::string isoPath = dirIsoPath + "/" + name;
      std::string local;
      const Verdict verdict = Check(used, localFolder, name, isoPath, &local);
      if (verdict == Verdict::Stop) return false;
      if (verdict == Verdict::Skip) continue;
      const bool folderThere = Spell(&local, existed, before, localFolder, local.substr(localFolder.size()));
      if (udf_is_dir(hold.d)) {
        if (!run.udfFolders.insert(UdfEntryLocation(hold.d)).second) return Fail("Folder loop in image", isoPath);
        EnterFolder(isoPath, local);
        udf_dirent_t* sub = udf_opendir(hold.d);
        if (!sub) return Fail("Could not read folder", isoPath);
        if (!UdfFolderIsSound(sub)) {
          udf_dirent_free(sub);
          return Fail("Damaged folder in image", isoPath);
        }
        if (!UdfDir(sub, isoPath, local + "/", folderThere)) return false;
        LeaveFolder(local);
        continue;
      }
      const uint64_t size = udf_get_file_length(hold.d);
      if (!report.CheckFileEntry(dirIsoPath, size, name, isoPath)) continue;
      IsoFileReader reader(hold.d, size);
      if (SkipEntry(isoPath)) {
        if (!Copy(reader, size, nullptr, local)) return false;
        continue;
      }
      if (!WriteFile(reader, local, size)) return false;
    }
    return true;
  }
};

}  // namespace

bool ImageReport::Walk(Run& run) {
  run.buffer.resize(static_cast<size_t>(kIsoRunBlocks) * kIsoBlockSize);
  Walker w{*this, run, RunMover(*this, run.source, run.buffer, !run.scan)};
  const std::string root = run.target;
  if (run.source.IsUdf()) {
    // The walk reads the root's entries through a copy of the checked root, which udf_readdir frees
    // at the end.
    udf_dirent_t* top = run.source.OpenUdfRoot();
    if (!top) return false;
    run.udfFolders.clear();
    return w.UdfDir(top, "", root + "/", true);
  }
  return w.Iso9660Dir("", root + "/", true);
}

bool ImageReport::ExtractISO(const char16_t* target, Progress* progress) {
  if (!target) return false;
  if (!progress) {
    isIso = Scan();
    return isIso;
  }
  return ExtractRun(target, nullptr, nullptr, progress, true);
}

bool ImageReport::ExtractFiltered(const char16_t* target, IsoExtractFilter filter, IsoConfig* filterConfig,
                                  Progress* progress) {
  return ExtractRun(target, filter, filterConfig, progress, false);
}

bool ImageReport::ExtractRun(const char16_t* target, IsoExtractFilter filter, IsoConfig* filterConfig,
                             Progress* progress, bool whole) {
  if (!target) return false;
  std::free(targetUtf8);
  targetUtf8 = WideToUtf8(target);
  if (!targetUtf8) return false;
  scanMode = false;
  SilenceIsoLibraryLog();
  if (progress) {
    if (totalBlocks == 0) {
      ErrorStatus = kStatusIsoScanFailed;
      return false;
    }
    doneBlocks = 0;
  } else {
    totalBlocks = 0;
  }
  if (!imagePathUtf8) {
    ErrorStatus = kStatusNoImagePath;
    return false;
  }
  Run run;
  run.scan = false;
  run.filter = filter;
  run.filterConfig = filterConfig;
  run.progress = progress;
  run.status = &ErrorStatus;
  run.target = targetUtf8;
  bool ok = run.source.OpenProgramFile(imagePath.GetText());
  if (ok) {
    jolietLevel = run.source.JolietLevel();
    ok = Walk(run);
  }
  run.source.Close();
  // The loader tree of efi*.img for an image that has none of its own; a whole extraction only.
  if (whole && efiBits == 0x80 && !ExtractEfiImgDir(targetUtf8, 0)) ok = false;
  if (!ok && ErrorStatus.load() == 0) ErrorStatus = kStatusIsoExtractFailed;
  return ok;
}

namespace {

// Opens isoPath in the image and copies it into out; onRun(bytesBefore) after each run of blocks.
// Returns the bytes read in whole blocks, negative when the file is not in the image.
template <typename OnRun>
int64_t CopyImageFile(const ImageReport& report, const char* isoPath, ProgramOutputFile& out, bool* complete,
                      OnRun onRun) {
  *complete = false;
  IsoImageSource source;
  IsoOpenFile file;
  if (!report.imagePathUtf8 || !isoPath || !source.OpenProgramFile(report.imagePath.GetText()) ||
      !file.Open(source, isoPath))
    return -1;
  IsoFileReader& reader = file.Reader();
  const uint64_t size = file.Size();
  std::vector<uint8_t> buffer(static_cast<size_t>(kIsoRunBlocks) * kIsoBlockSize);
  RunMover mover(report, source, buffer, true);
  uint64_t done = 0, blocksBytes = 0;
  bool ok = true;
  while (done < size) {
    uint64_t blocks = 0, bytes = 0;
    const RunMover::Result result = mover.Next(reader, std::min<uint64_t>(kIsoRunBlocks, BlocksOf(size - done)),
                                               size - done, &out, &blocks, &bytes);
    if (result == RunMover::Result::kReadError) {
      ok = false;
      break;
    }
    blocksBytes += blocks * kIsoBlockSize;
    if (result == RunMover::Result::kWriteError) {
      ok = false;
      break;
    }
    onRun(done, size);
    done += bytes;
  }
  *complete = ok && done == size;
  return static_cast<int64_t>(blocksBytes);
}

}  // namespace

bool ImageReport::ExtractFile(const char* isoPath, const char16_t* target, Progress* progress) {
  ProgramOutputFile out;
  if (!target || !out.Create(target, 0)) return false;
  if (progress) progress->SetProgress(nullptr, 0);
  int lastPercent = -1;
  bool complete = false;
  CopyImageFile(*this, isoPath, out, &complete, [&](uint64_t before, uint64_t size) {
    if (!progress || size == 0) return;
    const int percent = static_cast<int>(before * 100 / size);
    if (percent != lastPercent) {
      progress->SetProgress(progress->GetText(kTextCopyingFiles), percent);
      lastPercent = percent;
    }
  });
  if (progress) progress->SetProgress(nullptr, 100);
  return out.Close() && complete;
}

int64_t ImageReport::ExtractFileQuiet(const char* isoPath, const char* target) {
  std::u16string wide;
  if (!target || !*target || !platform::MultiByteToUtf16(platform::kCodePageUtf8, target, std::strlen(target), &wide))
    return 0;
  ProgramOutputFile out;
  if (!out.Create(wide.c_str(), 0)) return 0;
  bool complete = false;
  const int64_t copied = CopyImageFile(*this, isoPath, out, &complete, [](uint64_t, uint64_t) {});
  if (!out.Close()) return 0;
  return copied > 0 ? copied : 0;
}

namespace {

struct EfiImageCopy {
  FatVolume* fat;
  const std::string* image;

  bool CopyFile(uint32_t cluster, uint32_t size, const std::string& local) {
    ProgramOutputFile out;
    const std::u16string wide = Wide(local);
    if (!out.Create(wide.c_str(), size)) {
      DebugLog("Could not create file: %s\n", local.c_str());
      return false;
    }
    std::string run;
    int64_t sector = size ? FatClusterToSector(fat, cluster) : 0;
    uint32_t left = size;
    while (left > 0) {
      if (ErrorStatusIsSet()) return false;
      if (sector <= 0 || static_cast<uint64_t>(sector + 1) * 512 > image->size()) {
        DebugLog("Broken cluster chain: %s\n", local.c_str());
        return false;
      }
      const uint32_t n = left < 512 ? left : 512;
      run.append(*image, static_cast<size_t>(sector) * 512, n);
      left -= n;
      if (run.size() >= (1u << 20) || left == 0) {
        if (!WriteWithRetry(out, run.data(), run.size())) {
          DebugLog("Write error: %s\n", local.c_str());
          return false;
        }
        run.clear();
      }
      if (left) sector = FatNextSector(fat, sector);
    }
    return out.Close();
  }

  bool CopyDir(uint32_t cluster, const std::string& target, int depth) {
    if (depth > 64) return false;
    FatDirIterator it{cluster};
    FatDirEntry e;
    for (;;) {
      const int64_t r = FatListDir(fat, &it, &e);
      if (r == -2) return true;
      if (r < 0) return false;
      std::string name;
      std::u16string wideName(e.name);
      platform::Utf16ToMultiByte(platform::kCodePageUtf8, wideName.data(), wideName.size(), &name);
      if (!SanitizeImageName(name)) {
        DebugLog("Refused name in image: %s\n", name.c_str());
        return false;
      }
      if (name.size() > kMaxHostNameBytes) {
        DebugLog("Name too long for the host: %s\n", name.c_str());
        return false;
      }
      if (!PathLiesUnder(target, target + "\\" + name)) return false;
      // The image's tree joins folders of the walk or the user's, whatever their letter case.
      const std::string local = AsOnVolume(target + "\\" + name);
      if (e.attributes & kFatAttrDirectory) {
        if (!CreateDirectoryUtf8(local.c_str()) && platform::GetLastError() != ERROR_ALREADY_EXISTS) {
          DebugLog("Could not create folder: %s\n", local.c_str());
          return false;
        }
        if (r < 2 || !CopyDir(static_cast<uint32_t>(r), local, depth + 1)) return false;
      } else if (!CopyFile(static_cast<uint32_t>(r), e.size, local)) {
        return false;
      }
    }
  }
};

}  // namespace

bool ImageReport::ExtractEfiImgDir(const char* target, uint32_t cluster) {
  std::string image;
  if (!target || !efiImgPath[0] || !ReadImageFile(efiImgPath, &image, 256u << 20)) return false;
  FatVolume* fat = FatOpen(ReadSectorFromBytes, &image);
  if (!fat) return false;
  EfiImageCopy copy{fat, &image};
  const bool ok = copy.CopyDir(cluster, target, 0);
  FatClose(fat);
  return ok;
}
