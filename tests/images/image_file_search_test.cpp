// The image search over fixture drives (folders at letters): depth, suffixes, headers, link loops,
// six drives for four workers, completion exactly once (also when workers start late), stopping.
#include "images/image_file_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/disk_text.h"
#include "images/disk_image_file.h"
#include "platform/device_names.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

const std::string kWim = std::string("MSWIM\0\0\0", 8) + std::string(200, 'w');
const std::string kGhost = std::string("\xFE\xEF\x01\x00", 4) + std::string(200, 'g');

class Completion : public ImageFileSearchComplete {
 public:
  void OnSearchComplete(intptr_t value) override {
    std::lock_guard<std::mutex> hold(mutex_);
    values.push_back(value);
    changed_.notify_all();
  }
  // Waits for `count` completions (at most 10 s) and gives the values seen.
  std::vector<intptr_t> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(10), [&] { return values.size() >= count; });
    return values;
  }
  std::vector<intptr_t> values;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Letters D, E, ... each a private folder; the search sees only them.
class FixtureDrives {
 public:
  explicit FixtureDrives(int count) {
    for (int i = 0; i < count; ++i) {
      dirs_.push_back(std::make_unique<TempDir>());
      const char16_t letter = static_cast<char16_t>(u'D' + i);
      platform::VolumeNamespace::SetMountPoint(letter, dirs_.back()->path());
      mask_ |= 1u << (letter - u'A');
    }
    const uint32_t mask = mask_;
    ImageFileSearch::SetDriveMaskSource([mask] { return mask; });
  }
  ~FixtureDrives() {
    ImageFileSearch::SetDriveMaskSource(nullptr);
    ImageFileSearch::SetQueueHook(nullptr);
    platform::ResetDriveLetters();
  }
  std::string Host(int drive, const std::string& relative) const {
    const std::string path = dirs_[drive]->path() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  }
  void Put(int drive, const std::string& relative, const std::string& bytes) const {
    WriteFileBytes(Host(drive, relative), bytes);
  }

 private:
  std::vector<std::unique_ptr<TempDir>> dirs_;
  uint32_t mask_ = 0;
};

// Results as "D:\path kind", sorted.
std::vector<std::string> Found(ImageFileSearch& search) {
  std::vector<std::string> out;
  for (int i = 0; i < search.results.GetCount(); ++i) {
    auto* image = static_cast<DiskImageFile*>(search.results.Get(i));
    out.push_back(Utf8Of(image->GetPath()) + " " + std::to_string(image->GetType()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one search to its end and returns what it found.
std::vector<std::string> Search(ImageFileSearch& search, Completion& completion, int depth) {
  search.context->depthLimit = depth;
  const size_t before = completion.values.size();
  EXPECT_TRUE(search.Start(7));
  EXPECT_EQ(completion.WaitFor(before + 1).size(), before + 1);
  EXPECT_TRUE(search.context->idleEvent.Wait(10000));
  EXPECT_EQ(search.context->done, 1);
  return Found(search);
}

}  // namespace

TEST(ImageFileSearch, DepthSuffixesHeadersAndLinks) {
  FixtureDrives drives(2);
  drives.Put(0, "root.wim", kWim);
  drives.Put(0, "系统备份/澜岳装机.GHO", kGhost);
  drives.Put(0, "系统备份/wim-inside.gho", kWim);  // the header decides the kind
  drives.Put(0, "系统备份/深/deep.esd", kWim);
  drives.Put(0, "other.wim.bak", kWim);
  drives.Put(0, "split.swm", kWim);
  drives.Put(0, "text.wim", std::string(200, 't'));
  drives.Put(0, "short.wim", "MSWIM");
  drives.Put(0, "noextension", kWim);
  // A link loop and a link to an image: neither is followed.
  std::filesystem::create_directory_symlink(".", drives.Host(1, "loop"));
  std::filesystem::create_symlink(drives.Host(0, "root.wim"), drives.Host(1, "link.wim"));
  drives.Put(1, "a/b/c/d/e/f/g/h/i/j/far.esd", kWim);

  ImageFileSearch search;
  Completion completion;
  search.completion = &completion;
  struct Case {
    int depth;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {2, {"D:\\root.wim 2", "D:\\系统备份\\wim-inside.gho 2", "D:\\系统备份\\澜岳装机.GHO 1"}},
      {3,
       {"D:\\root.wim 2", "D:\\系统备份\\wim-inside.gho 2", "D:\\系统备份\\深\\deep.esd 2",
        "D:\\系统备份\\澜岳装机.GHO 1"}},
      {99,
       {"D:\\root.wim 2", "D:\\系统备份\\wim-inside.gho 2", "D:\\系统备份\\深\\deep.esd 2",
        "D:\\系统备份\\澜岳装机.GHO 1", "E:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\far.esd 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(Search(search, completion, c.depth), c.found);
  }
  EXPECT_EQ(completion.values, (std::vector<intptr_t>{7, 7, 7}));

  // The window's lists by suffix: each WIM or ESD result once, whatever the order of the suffixes.
  std::vector<std::string> listed;
  const char16_t* const suffixes[] = {u".wim", u".esd", u".WIM", nullptr};
  search.ForEachWithSuffix(
      [](DiskImageFile* image, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(Utf8Of(image->GetPath()));
      },
      suffixes, &listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"D:\\root.wim", "D:\\系统备份\\深\\deep.esd",
                                              "E:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\far.esd"}));
  search.ForEachWithSuffix(nullptr, suffixes, nullptr);
  search.ForEachWithSuffix([](DiskImageFile*, void*) { FAIL(); }, nullptr, nullptr);
}

// Workers held back by the pool: the first to run must not end the search while the others wait.
TEST(ImageFileSearch, SixDrivesFourWorkersOneCompletion) {
  FixtureDrives drives(6);
  for (int i = 0; i < 6; ++i) drives.Put(i, "image" + std::to_string(i) + ".wim", kWim);
  std::vector<std::pair<uint32_t (*)(void*), void*>> queued;
  ImageFileSearch::SetQueueHook([&](uint32_t (*worker)(void*), void* context) {
    queued.emplace_back(worker, context);
    return true;
  });
  ImageFileSearch search;
  Completion completion;
  search.completion = &completion;
  ASSERT_TRUE(search.Start(42));
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_FALSE(search.context->idleEvent.IsSet());
  EXPECT_FALSE(search.Start(43));  // one search at a time

  queued[0].first(queued[0].second);  // takes every drive while the others wait
  EXPECT_EQ(search.results.GetCount(), 6);
  EXPECT_TRUE(completion.values.empty());
  EXPECT_FALSE(search.context->idleEvent.IsSet());
  for (size_t i = 1; i < queued.size(); ++i) queued[i].first(queued[i].second);
  EXPECT_EQ(completion.values, std::vector<intptr_t>{42});
  EXPECT_TRUE(search.context->idleEvent.IsSet());
  EXPECT_EQ(search.context->done, 1);

  // Two drives: two workers.
  queued.clear();
  ImageFileSearch::SetDriveMaskSource([] { return (1u << 3) | (1u << 4); });
  ASSERT_TRUE(search.Start(1));
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(search.results.GetCount(), 0);  // the previous results are gone
  // Stopped: the workers end without completion and leave `done` clear.
  search.context->stop = 1;
  for (auto& [worker, context] : queued) worker(context);
  EXPECT_TRUE(search.context->idleEvent.IsSet());
  EXPECT_EQ(search.context->done, 0);
  EXPECT_EQ(completion.values, std::vector<intptr_t>{42});
}

TEST(ImageFileSearch, RealPoolAndNoDrive) {
  FixtureDrives drives(6);
  for (int i = 0; i < 6; ++i) drives.Put(i, "d/image.esd", kWim);
  ImageFileSearch search;
  Completion completion;
  search.completion = &completion;
  for (int round = 0; round < 20; ++round) EXPECT_EQ(Search(search, completion, 2).size(), 6u);
  EXPECT_EQ(completion.values.size(), 20u);

  ImageFileSearch::SetDriveMaskSource([] { return 0u; });
  ASSERT_TRUE(search.Start(9));  // nothing to search: over at once
  EXPECT_EQ(completion.values.back(), 9);
  EXPECT_EQ(completion.values.size(), 21u);
  EXPECT_EQ(search.context->done, 1);
  EXPECT_TRUE(search.context->idleEvent.IsSet());
}
