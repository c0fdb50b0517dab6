// One image operation of the program on host folders, for bench/image_ops_bench.sh to time against
// wimlib-imagex and find:
//   image_ops_bench capture SOURCE_FOLDER IMAGE.wim    LZX capture of the folder as a volume's root
//   image_ops_bench apply IMAGE.wim TARGET_FOLDER      the only image onto the folder as a volume's root
//   image_ops_bench check IMAGE.wim TARGET_FOLDER      the check a restore makes before it formats
//   image_ops_bench search ROOT_FOLDER                 the image search of one drive, no depth limit
// Prints the search's count of images; exits 0 on success.
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/disk_model.h"
#include "images/backup_restore_params.h"
#include "images/disk_image_file.h"
#include "images/image_file_search.h"
#include "images/wim_image_ops.h"
#include "platform/volume_namespace.h"

namespace {

std::u16string ProgramPath(const std::string& host) {
  std::u16string path;
  platform::VolumeNamespace::FromHostPath(host, &path);
  return path;
}

// A volume at letter T: that is the folder.
struct FolderVolume {
  explicit FolderVolume(const std::string& folder) : disk(63), partition(u"", 1, &disk) {
    platform::VolumeNamespace::SetMountPoint(u'T', folder);
    partition.drivePath = u"T:";
    partition.fileSystem = u"FAT32";
  }
  Disk disk;
  Partition partition;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: image_ops_bench capture|apply|check|search ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "search") {
    platform::VolumeNamespace::SetMountPoint(u'D', argv[2]);
    ImageFileSearch::SetDriveMaskSource([] { return 1u << 3; });
    ImageFileSearch search;
    search.context->depthLimit = 99;
    if (!search.Start(0) || !search.context->idleEvent.Wait(600000)) return 1;
    std::printf("%d\n", search.results.GetCount());
    return 0;
  }
  if (argc != 4) return 2;
  WimImageOps* ops = WimImageOps::Instance();
  if (!ops) return 1;
  if (mode == "capture") {
    FolderVolume volume(argv[2]);
    BackupParams request;
    request.compressionRate = 1;
    request.vol = u"bench";
    request.imagePath = ProgramPath(argv[3]).c_str();
    return ops->CaptureImage(&volume.partition, &request, nullptr, false) ? 0 : 1;
  }
  if (mode == "apply") {
    FolderVolume volume(argv[3]);
    MicrosoftImageFile image(ProgramPath(argv[2]).c_str());
    return ops->ExtractImage(200, &volume.partition, nullptr, &image, nullptr) ? 0 : 1;
  }
  if (mode == "check") {
    FolderVolume volume(argv[3]);
    MicrosoftImageFile image(ProgramPath(argv[2]).c_str());
    return ops->CheckImage(&image, &volume.partition, nullptr) ? 0 : 1;
  }
  return 2;
}
