#include "images/wim_image_ops.h"

#include <wimlib.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/progress.h"
#include "base/system_version.h"
#include "base/temp_paths.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/format_partition.h"
#include "images/backup_restore_params.h"
#include "images/disk_image_file.h"
#include "images/image_volumes.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/offline_volume.h"
#include "platform/shared_library.h"

namespace {

// The library's entry points, filled in table order by LoadEntryPoints.
struct WimEntryPoints {
  decltype(&wimlib_open_wim_with_progress) open_wim_with_progress;
  decltype(&wimlib_get_wim_info) get_wim_info;
  decltype(&wimlib_get_image_property) get_image_property;
  decltype(&wimlib_set_image_property) set_image_property;
  decltype(&wimlib_free) free;
  decltype(&wimlib_resolve_image) resolve_image;
  decltype(&wimlib_reference_resource_files) reference_resource_files;
  decltype(&wimlib_extract_image) extract_image;
  decltype(&wimlib_create_new_wim) create_new_wim;
  decltype(&wimlib_register_progress_function) register_progress_function;
  decltype(&wimlib_set_output_chunk_size) set_output_chunk_size;
  decltype(&wimlib_set_output_pack_compression_type) set_output_pack_compression_type;
  decltype(&wimlib_set_output_pack_chunk_size) set_output_pack_chunk_size;
  decltype(&wimlib_image_name_in_use) image_name_in_use;
  decltype(&wimlib_reference_resources) reference_resources;
  decltype(&wimlib_add_image_multisource) add_image_multisource;
  decltype(&wimlib_reference_template_image) reference_template_image;
  decltype(&wimlib_set_default_compression_level) set_default_compression_level;
  decltype(&wimlib_overwrite) overwrite;
  decltype(&wimlib_write) write;
  // Beyond the table: the whole-image check before a format.
  decltype(&wimlib_verify_wim) verify_wim;
  decltype(&wimlib_iterate_dir_tree) iterate_dir_tree;
  decltype(&wimlib_get_error_string) get_error_string;
  // And the image written to a descriptor, never to a name.
  decltype(&wimlib_write_to_fd) write_to_fd;
};
WimEntryPoints g_wim;

WimImageOps* g_instance = nullptr;

constexpr int kOpenWriteAccess = WIMLIB_OPEN_FLAG_WRITE_ACCESS;  // 4
constexpr int kWriteSolid = WIMLIB_WRITE_FLAG_SOLID;             // 0x1000
constexpr int kAddFlags = WIMLIB_ADD_FLAG_VERBOSE | WIMLIB_ADD_FLAG_EXCLUDE_VERBOSE | WIMLIB_ADD_FLAG_WINCONFIG |
                          WIMLIB_ADD_FLAG_FILE_PATHS_UNNEEDED;  // 0x10884
static_assert(kAddFlags == 0x10884);

enum wimlib_progress_status ProgressFunction(enum wimlib_progress_msg message, union wimlib_progress_info* info,
                                             void* context) {
  WimImageOps::ProgressCallback(static_cast<int>(message), info, context);
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

void Report(Progress* progress, uint32_t textId, int percent) {
  if (progress) progress->SetProgress(progress->GetText(textId), percent);
}

int Percent(uint64_t done, uint64_t total) { return total ? static_cast<int>(done * 100 / total) : 0; }

// The library takes paths of this host's file system.
bool LibraryPath(const char16_t* programPath, std::string* out) { return HostPathOf(programPath, out); }

// The root of a partition's volume at its letter ("X:\\": "X:" alone would be the current folder of
// that drive). False for a volume without a letter: it has no root to read or write files at.
bool VolumeRoot(const Partition* partition, std::string* hostPath) {
  if (partition->drivePath.IsEmpty()) return false;
  return LibraryPath(partition->MakePath(u"\\"), hostPath);
}

bool IsNtfs(const Partition* partition) { return WideCompareNoCase(partition->fileSystem, u"NTFS") == 0; }

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// An image file opened for the library: it reads the file held open here, never what a link or a
// rename on the volume puts at its name later. Null (logged) when it is no regular file.
std::unique_ptr<platform::File> OpenImageFile(const char16_t* path) {
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) DebugLog("Could not open the image file %s: error %u\n", Utf8Of(path).c_str(), platform::GetLastError());
  return file;
}

// The other parts of a split image: files "<name>*.swm" beside the first part, with the same GUID,
// held open in `parts`. False when one of the parts 1..total is missing.
bool FindSplitParts(const char16_t* firstPart, const wimlib_wim_info& first,
                    std::vector<std::unique_ptr<platform::File>>* parts) {
  const std::u16string path = firstPart;
  const size_t slash = path.find_last_of(u"\\/");
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  std::string base = Utf8Of(path.substr(slash == std::u16string::npos ? 0 : slash + 1).c_str());
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  std::vector<platform::FolderEntry> entries;
  if (folder.empty() || !platform::ListFolder(folder.c_str(), &entries)) return false;
  std::set<unsigned> found = {first.part_number};
  for (const auto& entry : entries) {
    if (entry.info.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = Utf8Of(entry.name.c_str());
    const std::string lower = LowerAscii(name);
    if (lower.size() < base.size() + 4 || lower.compare(0, base.size(), LowerAscii(base)) != 0 ||
        lower.compare(lower.size() - 4, 4, ".swm") != 0)
      continue;
    const std::u16string partPath = folder + entry.name;
    if (platform::IsSameFile(partPath.c_str(), firstPart)) continue;
    auto file = OpenImageFile(partPath.c_str());
    WIMStruct* part = nullptr;
    if (!file || g_wim.open_wim_with_progress(file->LibraryName().c_str(), 0, &part, nullptr, nullptr) != 0) continue;
    wimlib_wim_info info;
    const bool same = g_wim.get_wim_info(part, &info) == 0 &&
                      std::memcmp(info.guid, first.guid, WIMLIB_GUID_LEN) == 0 &&
                      info.total_parts == first.total_parts && info.part_number >= 1 &&
                      info.part_number <= first.total_parts && !found.count(info.part_number);
    g_wim.free(part);
    if (!same) continue;
    found.insert(info.part_number);
    parts->push_back(std::move(file));
  }
  for (unsigned n = 1; n <= first.total_parts; ++n)
    if (!found.count(n)) {
      DebugLog("Split image part %u of %u is missing\n", n, static_cast<unsigned>(first.total_parts));
      return false;
    }
  return true;
}

// What an image's files take at least on a fresh NTFS volume as Windows writes them: a file record
// each, and whole clusters for every stream too large to stay in its record. Hard links count once;
// sparse and compressed files, folders' indexes and the file system's own files not at all, so the
// bound errs on the side of applying.
struct SpaceNeeded {
  static constexpr uint64_t kFileRecord = 1024;
  static constexpr uint64_t kResident = 700;
  static constexpr uint64_t kCluster = 4096;
  uint64_t bytes = 0;
  std::set<uint64_t> linkGroups;
};

int AddSpaceOf(const wimlib_dir_entry* entry, void* user) {
  auto* need = static_cast<SpaceNeeded*>(user);
  if (entry->num_links > 1 && !need->linkGroups.insert(entry->hard_link_group_id).second) return 0;
  need->bytes += SpaceNeeded::kFileRecord;
  constexpr uint32_t kNotWhole = WIMLIB_FILE_ATTRIBUTE_SPARSE_FILE | WIMLIB_FILE_ATTRIBUTE_COMPRESSED;
  if (entry->attributes & kNotWhole) return 0;
  for (uint32_t i = 0; i <= entry->num_named_streams; ++i) {
    const uint64_t size = entry->streams[i].resource.uncompressed_size;
    if (size > SpaceNeeded::kResident)
      need->bytes += (size + SpaceNeeded::kCluster - 1) / SpaceNeeded::kCluster * SpaceNeeded::kCluster;
  }
  return 0;
}

// Length of the partition in its disk's layout; 0 when the layout does not hold it.
uint64_t PartitionLength(const Partition* partition) {
  if (!partition->disk) return 0;
  for (const auto& entry : partition->disk->layout.entries)
    if (entry.partitionNumber == partition->partitionNumber) return entry.partitionLength;
  return 0;
}

const char* WimErrorText(int code) {
  const char* text = g_wim.get_error_string ? g_wim.get_error_string(static_cast<wimlib_error_code>(code)) : nullptr;
  return text ? text : "unknown error";
}

// Writes the image file as a replacement of `path` (made on its volume without following a link,
// renamed over it when complete): the library writes to the descriptor, never to a name a link on
// the volume could lead elsewhere, and a failed write leaves what was at `path`.
bool WriteImageFile(WIMStruct* wim, const char16_t* path, int writeFlags) {
  auto replacement = platform::FileReplacement::Create(path);
  if (!replacement) {
    DebugLog("Could not create the image file %s: error %u\n", Utf8Of(path).c_str(), platform::GetLastError());
    return false;
  }
  const int result = g_wim.write_to_fd(wim, replacement->file().LibraryDescriptor(), WIMLIB_ALL_IMAGES, writeFlags, 0);
  if (result != 0) DebugLog("Could not write the image: %s\n", WimErrorText(result));
  return result == 0 && replacement->Commit();
}

}  // namespace

WimImageOps* WimImageOps::Instance() {
  if (g_instance) return g_instance;
  auto* ops = new WimImageOps();
  if (!ops->Load()) {
    delete ops;
    return nullptr;
  }
  g_instance = ops;
  return ops;
}

WimImageOps::~WimImageOps() {
  if (library_) g_wim = WimEntryPoints{};
  library_.reset();
}

bool WimImageOps::Load() {
  WideString folder;
  if (!CreateTempFolder(&folder)) return false;
  // The folder goes at exit with whatever was extracted into it.
  RegisterTempPath(folder);
  if (!PayloadArchive::Instance()->ExtractFolder("wimlib/", folder)) {
    DebugLog("Could not extract the image library\n");
    return false;
  }
  const WideString file = folder + u"libwim-15.dll";
  library_ = platform::SharedLibrary::Load(file);
  if (!library_) {
    DebugLog("Could not load the image library\n");
    return false;
  }
  return LoadEntryPoints();
}

bool WimImageOps::LoadEntryPoints() {
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"wimlib_open_wim_with_progress", reinterpret_cast<void**>(&g_wim.open_wim_with_progress)},
      {"wimlib_get_wim_info", reinterpret_cast<void**>(&g_wim.get_wim_info)},
      {"wimlib_get_image_property", reinterpret_cast<void**>(&g_wim.get_image_property)},
      {"wimlib_set_image_property", reinterpret_cast<void**>(&g_wim.set_image_property)},
      {"wimlib_free", reinterpret_cast<void**>(&g_wim.free)},
      {"wimlib_resolve_image", reinterpret_cast<void**>(&g_wim.resolve_image)},
      {"wimlib_reference_resource_files", reinterpret_cast<void**>(&g_wim.reference_resource_files)},
      {"wimlib_extract_image", reinterpret_cast<void**>(&g_wim.extract_image)},
      {"wimlib_create_new_wim", reinterpret_cast<void**>(&g_wim.create_new_wim)},
      {"wimlib_register_progress_function", reinterpret_cast<void**>(&g_wim.register_progress_function)},
      {"wimlib_set_output_chunk_size", reinterpret_cast<void**>(&g_wim.set_output_chunk_size)},
      {"wimlib_set_output_pack_compression_type", reinterpret_cast<void**>(&g_wim.set_output_pack_compression_type)},
      {"wimlib_set_output_pack_chunk_size", reinterpret_cast<void**>(&g_wim.set_output_pack_chunk_size)},
      {"wimlib_image_name_in_use", reinterpret_cast<void**>(&g_wim.image_name_in_use)},
      {"wimlib_reference_resources", reinterpret_cast<void**>(&g_wim.reference_resources)},
      {"wimlib_add_image_multisource", reinterpret_cast<void**>(&g_wim.add_image_multisource)},
      {"wimlib_reference_template_image", reinterpret_cast<void**>(&g_wim.reference_template_image)},
      {"wimlib_set_default_compression_level", reinterpret_cast<void**>(&g_wim.set_default_compression_level)},
      {"wimlib_overwrite", reinterpret_cast<void**>(&g_wim.overwrite)},
      {"wimlib_write", reinterpret_cast<void**>(&g_wim.write)},
      {"wimlib_verify_wim", reinterpret_cast<void**>(&g_wim.verify_wim)},
      {"wimlib_iterate_dir_tree", reinterpret_cast<void**>(&g_wim.iterate_dir_tree)},
      {"wimlib_get_error_string", reinterpret_cast<void**>(&g_wim.get_error_string)},
      {"wimlib_write_to_fd", reinterpret_cast<void**>(&g_wim.write_to_fd)},
  };
  static_assert(sizeof entries / sizeof entries[0] == 24);
  for (const auto& e : entries) {
    *e.slot = library_->Find(e.name);
    if (!*e.slot) {
      DebugLog("The image library has no %s\n", e.name);
      g_wim = WimEntryPoints{};
      return false;
    }
  }
  return true;
}

int WimImageOps::ProgressCallback(int message, void* infoData, void* contextData) {
  auto* context = static_cast<WimProgressContext*>(contextData);
  auto* info = static_cast<wimlib_progress_info*>(infoData);
  if (!context || !context->progress || !info) return 0;
  switch (message) {
    case WIMLIB_PROGRESS_MSG_EXTRACT_FILE_STRUCTURE:
      Report(context->progress, kTextLoadingImage,
             Percent(info->extract.current_file_count, info->extract.end_file_count));
      break;
    case WIMLIB_PROGRESS_MSG_VERIFY_STREAMS:
      Report(context->progress, kTextLoadingImage,
             Percent(info->verify_streams.completed_bytes, info->verify_streams.total_bytes));
      break;
    case WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS:
      Report(context->progress, context->stageTextId,
             Percent(info->extract.completed_bytes, info->extract.total_bytes));
      break;
    case WIMLIB_PROGRESS_MSG_WRITE_STREAMS:
      Report(context->progress, context->stageTextId,
             Percent(info->write_streams.completed_bytes, info->write_streams.total_bytes));
      break;
    default:
      break;
  }
  return 0;
}

bool WimImageOps::OpenForApply(const char16_t* path, const char16_t* imageName, WimProgressContext* context,
                               WIMStruct** wim, int* imageNumber) {
  *wim = nullptr;
  auto file = OpenImageFile(path);
  if (!file) return false;
  WIMStruct* opened = nullptr;
  int result = g_wim.open_wim_with_progress(file->LibraryName().c_str(), 0, &opened, ProgressFunction, context);
  if (result != 0) {
    DebugLog("Could not open the image: wimlib error %d\n", result);
    return false;
  }
  wimlib_wim_info info;
  bool ok = g_wim.get_wim_info(opened, &info) == 0;
  int number = 0;
  if (ok && (!imageName || !imageName[0])) {
    ok = info.image_count == 1;
    number = 1;
    if (!ok) DebugLog("The image file holds %u images, not one\n", static_cast<unsigned>(info.image_count));
  } else if (ok) {
    const std::string name = Utf8Of(imageName);
    number = g_wim.resolve_image(opened, name.c_str());
    ok = number != WIMLIB_NO_IMAGE && number != WIMLIB_ALL_IMAGES;
  }
  // A split image's data lies in all its parts: each must be there before anything is written.
  if (ok && info.total_parts > 1) {
    std::vector<std::unique_ptr<platform::File>> parts;
    ok = info.part_number == 1 && FindSplitParts(path, info, &parts);
    if (ok && !parts.empty()) {
      std::vector<std::string> names;
      for (const auto& p : parts) names.push_back(p->LibraryName());
      std::vector<const char*> pointers;
      for (const auto& n : names) pointers.push_back(n.c_str());
      ok = g_wim.reference_resource_files(opened, pointers.data(), static_cast<unsigned>(pointers.size()), 0, 0) == 0;
    }
  }
  if (!ok) {
    g_wim.free(opened);
    return false;
  }
  *wim = opened;
  *imageNumber = number;
  return true;
}

bool WimImageOps::ExtractOpened(WIMStruct* wim, int imageNumber, Partition* target) {
  int result;
  if (IsNtfs(target)) {
    // Security descriptors, alternate streams and reparse points are written by the library's own
    // NTFS code, on the device while no driver has it.
    auto offline = platform::OfflineVolume::Take(VolumePathOf(target));
    if (!offline) return false;
    result = g_wim.extract_image(wim, imageNumber, offline->device().c_str(), WIMLIB_EXTRACT_FLAG_NTFS);
    if (!offline->BringOnline()) DebugLog("The volume did not come back after the image was applied\n");
  } else {
    std::string root;
    if (!VolumeRoot(target, &root)) return false;
    result = g_wim.extract_image(wim, imageNumber, root.c_str(), 0);
  }
  if (result != 0) DebugLog("Could not apply the image: wimlib error %d\n", result);
  return result == 0;
}

bool WimImageOps::CheckOpened(WIMStruct* wim, int imageNumber, Partition* target) {
  // Every resource is read and its SHA-1 compared, solid ones included; image metadata is parsed.
  const int verified = g_wim.verify_wim(wim, 0);
  if (verified != 0) {
    DebugLog("The image is damaged (%s, wimlib error %d): the partition is left as it was\n", WimErrorText(verified),
             verified);
    return false;
  }
  SpaceNeeded need;
  const int listed =
      g_wim.iterate_dir_tree(wim, imageNumber, "", WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE, AddSpaceOf, &need);
  if (listed != 0) {
    DebugLog("Could not list the image's files (%s, wimlib error %d): the partition is left as it was\n",
             WimErrorText(listed), listed);
    return false;
  }
  const uint64_t length = PartitionLength(target);
  if (length && need.bytes > length) {
    DebugLog("The image needs at least %llu bytes, the partition holds %llu: the partition is left as it was\n",
             static_cast<unsigned long long>(need.bytes), static_cast<unsigned long long>(length));
    return false;
  }
  return true;
}

bool WimImageOps::CheckImage(DiskImageFile* image, Partition* target, Progress* progress) {
  if (!image || !target) return false;
  WimProgressContext context{kTextLoadingImage, progress};
  WIMStruct* wim = nullptr;
  int number = 0;
  if (!OpenForApply(image->GetPath(), nullptr, &context, &wim, &number)) return false;
  const bool ok = CheckOpened(wim, number, target);
  g_wim.free(wim);
  return ok;
}

bool WimImageOps::ExtractImage(uint32_t stageTextId, Partition* target, const char16_t* imageName, DiskImageFile* image,
                               Progress* progress) {
  if (!target || !image) return false;
  WimProgressContext context{stageTextId, progress};
  WIMStruct* wim = nullptr;
  int number = 0;
  if (!OpenForApply(image->GetPath(), imageName, &context, &wim, &number)) return false;
  const bool ok = ExtractOpened(wim, number, target);
  g_wim.free(wim);
  return ok;
}

bool WimImageOps::Apply(DiskImageFile* image, RestoreParams* request, Progress* progress) {
  const NtVersionNumbers& version = GetNtVersionNumbers();
  const bool useVds = version.major > 5;
  Partition* target = request ? request->targetPartition : nullptr;
  if (!image || !PartitionUsable(target)) return false;
  const uint32_t stage = (request->flags & RESTORE_INSTALL_OS) ? kTextInstallingSystem : kTextRestoringPartition;
  WimProgressContext context{stage, progress};
  WIMStruct* wim = nullptr;
  int number = 0;
  bool ok = false;
  // The whole image is checked before the format: a bad image must leave the partition as it was.
  if (OpenForApply(image->GetPath(), nullptr, &context, &wim, &number)) {
    if (CheckOpened(wim, number, target)) {
      auto offline = platform::OfflineVolume::Take(VolumePathOf(target));
      if (offline && QuickFormatPartition(target, useVds, progress)) {
        Report(progress, stage, 0);
        ok = g_wim.extract_image(wim, number, offline->device().c_str(), WIMLIB_EXTRACT_FLAG_NTFS) == 0;
        if (!ok) DebugLog("Could not apply the image\n");
      }
      if (offline && !offline->BringOnline()) DebugLog("The volume did not come back after the image was applied\n");
      if (ok) target->fileSystem = u"NTFS";
    }
    g_wim.free(wim);
  }
  Report(progress, stage, 100);
  return ok;
}

bool WimImageOps::Capture(BackupParams* request, Progress* progress) {
  if (!request || !PartitionUsable(request->sourcePartition)) return false;
  const uint32_t attributes = platform::GetPathAttributes(request->imagePath);
  const bool append = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  const bool ok = CaptureImage(request->sourcePartition, request, progress, append);
  Report(progress, kTextBackingUpPartition, 100);
  return ok;
}

int SetWimImageProperties(const std::vector<std::string>& properties, WIMStruct* wim, int imageNumber) {
  for (const auto& text : properties) {
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    const char* current = g_wim.get_image_property(wim, imageNumber, name.c_str());
    if (current && value == current) continue;
    const int result = g_wim.set_image_property(wim, imageNumber, name.c_str(), value.c_str());
    if (result != 0) return result;
  }
  return 0;
}

bool WimImageOps::CaptureImage(Partition* source, BackupParams* request, Progress* progress, bool append) {
  if (!source || !request) return false;
  WimProgressContext context{kTextBackingUpPartition, progress};
  int compression = WIMLIB_COMPRESSION_TYPE_LZX;
  int writeFlags = 0;
  if (request->compressionRate == 0) {
    compression = WIMLIB_COMPRESSION_TYPE_NONE;
  } else if (request->compressionRate == 2) {
    compression = WIMLIB_COMPRESSION_TYPE_LZMS;
    writeFlags = kWriteSolid;
  }
  // A path that leads nowhere or through a link is refused before the long scan; the file itself is
  // written through a descriptor (WriteImageFile).
  std::string checked;
  if (!LibraryPath(request->imagePath, &checked)) return false;

  // The name: the request's, else the source root's last part, made unique in an existing file.
  const bool derived = request->vol.IsEmpty();
  std::string baseName;
  if (!derived) {
    baseName = Utf8Of(request->vol);
  } else {
    std::u16string root = U16Of(source->drivePath.IsEmpty() ? source->devicePath : source->drivePath);
    while (!root.empty() && (root.back() == u'\\' || root.back() == u'/')) root.pop_back();
    const size_t cut = root.find_last_of(u"\\/");
    baseName = Utf8Of(root.substr(cut == std::u16string::npos ? 0 : cut + 1).c_str());
  }
  std::vector<std::string> properties;
  if (!derived) properties.push_back("DESCRIPTION=" + Utf8Of(request->vol));

  WIMStruct* wim = nullptr;
  std::string name = baseName;
  if (append) {
    // The file is read through the one held open here, and the whole of it written anew beside it.
    auto existing = OpenImageFile(request->imagePath);
    if (!existing || g_wim.open_wim_with_progress(existing->LibraryName().c_str(), kOpenWriteAccess, &wim,
                                                  ProgressFunction, &context) != 0)
      return false;
    for (unsigned long n = 1; derived && g_wim.image_name_in_use(wim, name.c_str()); ++n)
      name = baseName + " (" + std::to_string(n) + ")";
  } else {
    if (g_wim.create_new_wim(static_cast<wimlib_compression_type>(compression), &wim) != 0) return false;
    g_wim.register_progress_function(wim, ProgressFunction, &context);
  }

  // An NTFS volume is read through its device, so its security descriptors, alternate streams and
  // reparse points are kept; that needs the volume offline, which cannot be while the image file
  // is written onto it or while it is in use. Then, and for other file systems, the mounted root.
  std::unique_ptr<platform::OfflineVolume> offline;
  std::string sourcePath;
  int addFlags = kAddFlags;
  if (IsNtfs(source)) {
    offline = TakeSourceOffline(source, request->imagePath);
    if (offline) {
      sourcePath = offline->device();
      addFlags |= WIMLIB_ADD_FLAG_NTFS;
    }
  }
  bool ok = !sourcePath.empty() || VolumeRoot(source, &sourcePath);
  // An image of a volume seen with other names or times than it holds would restore another tree.
  if (ok && !offline && !platform::ShowsVolumeAsItIs(source->MakePath(u"\\"))) {
    DebugLog("The volume %s is read here through a driver that changes its names and times: no image is made\n",
             Utf8Of(source->drivePath).c_str());
    ok = false;
  }
  if (ok) {
    std::string target = "\\";
    wimlib_capture_source capture{sourcePath.data(), target.data(), 0};
    ok = g_wim.add_image_multisource(wim, &capture, 1, name.c_str(), nullptr, addFlags) == 0;
  }
  if (offline && !offline->BringOnline()) DebugLog("The volume did not come back after the capture\n");
  if (ok && !properties.empty()) {
    wimlib_wim_info info;
    ok = g_wim.get_wim_info(wim, &info) == 0 &&
         SetWimImageProperties(properties, wim, static_cast<int>(info.image_count)) == 0;
  }
  if (ok)
    ok = WriteImageFile(wim, request->imagePath, append ? writeFlags | WIMLIB_WRITE_FLAG_RETAIN_GUID : writeFlags);
  if (!ok) DebugLog("Could not capture the partition\n");
  g_wim.free(wim);
  return ok;
}

bool WimImageOps::CaptureSysBackup(uint32_t stageTextId, const char16_t* sourceFolder, const char16_t* destinationPath,
                                   Progress* progress) {
  std::string source;
  if (!LibraryPath(sourceFolder, &source)) return false;
  WimProgressContext context{stageTextId, progress};
  WIMStruct* wim = nullptr;
  if (g_wim.create_new_wim(WIMLIB_COMPRESSION_TYPE_LZX, &wim) != 0) return false;
  g_wim.register_progress_function(wim, ProgressFunction, &context);
  std::string target = "\\";
  wimlib_capture_source capture{source.data(), target.data(), 0};
  const bool ok = g_wim.set_output_pack_compression_type(wim, WIMLIB_COMPRESSION_TYPE_LZX) == 0 &&
                  g_wim.add_image_multisource(wim, &capture, 1, "SysBackup", nullptr, kAddFlags) == 0 &&
                  WriteImageFile(wim, destinationPath, kWriteSolid);
  g_wim.free(wim);
  return ok;
}
