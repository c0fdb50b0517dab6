#include "images/image_file_search.h"

#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "images/disk_image_file.h"
#include "platform/device_names.h"
#include "platform/files.h"
#include "platform/thread_pool.h"

namespace {

constexpr int kMaxWorkers = 4;
const char16_t* const kExtensions[] = {u"gho", u"wim", u"esd"};

using Clock = std::chrono::steady_clock;

// A drive is walked on a thread of its own that its worker watches: a volume whose driver stopped
// answering (a stopped FUSE driver, a hung disk, a gone network server) holds that thread in the
// kernel with no time-out, and the worker gives the drive up once the walk has made no step for
// kAnswerBound. The walk's thread is left behind and never waited for, so the search ends with what
// the other drives held, and so does the program.
constexpr auto kAnswerBound = std::chrono::seconds(10);
constexpr auto kWatchStep = std::chrono::milliseconds(100);

std::mutex g_hookMutex;
std::function<uint32_t()> g_driveMaskSource;
std::function<bool(uint32_t (*)(void*), void*)> g_queueHook;

uint32_t LogicalDriveMask() {
  {
    std::lock_guard<std::mutex> hold(g_hookMutex);
    if (g_driveMaskSource) return g_driveMaskSource();
  }
  uint32_t mask = 0;
  for (const auto& d : platform::ListDriveLetters())
    if (d.letter >= u'A' && d.letter <= u'Z') mask |= 1u << (d.letter - u'A');
  return mask;
}

bool QueueWorker(uint32_t (*worker)(void*), void* context) {
  std::function<bool(uint32_t(*)(void*), void*)> hook;
  {
    std::lock_guard<std::mutex> hold(g_hookMutex);
    hook = g_queueHook;
  }
  if (hook) return hook(worker, context);
  return platform::QueueWorkItem(worker, context, platform::kWorkItemLongFunction);
}

bool HasImageExtension(const char16_t* name) {
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  if (!dot) return false;
  for (const char16_t* extension : kExtensions)
    if (WideCompareNoCase(dot + 1, extension) == 0) return true;
  return false;
}

struct FolderQueueNode {
  int32_t depth;
  std::u16string path;  // without a trailing backslash: "C:" for a root
};

// One drive's walk, shared by its thread and its worker. The thread touches nothing else: its images
// stay here until the worker takes them.
struct DriveWalk {
  DriveWalk(char16_t driveLetter, int32_t depth) : letter(driveLetter), depthLimit(depth) { Step(); }
  void Step() { lastStep = Clock::now().time_since_epoch().count(); }
  Clock::duration SinceLastStep() const { return Clock::now().time_since_epoch() - Clock::duration(lastStep.load()); }

  const char16_t letter;
  const int32_t depthLimit;
  std::atomic<uint8_t> stop{0};
  std::atomic<Clock::rep> lastStep{0};
  std::mutex mutex;  // guards what follows
  std::condition_variable ended;
  bool done = false;
  bool givenUp = false;  // the worker went on without it
  bool silent = false;   // given up for want of an answer: in g_silentDrives until it ends
  std::vector<DiskImageFile*> found;
};

std::mutex g_silentMutex;
// Drives given up for want of an answer whose walk has not ended yet: a later search skips them at
// once rather than leave one more thread waiting on them. Never destroyed: those threads may outlive
// everything else.
auto* g_silentDrives = new std::multiset<char16_t>;

bool DriveIsSilent(char16_t letter) {
  std::lock_guard<std::mutex> hold(g_silentMutex);
  return g_silentDrives->count(letter) != 0;
}

void CheckFile(DriveWalk* walk, const std::u16string& folder, const char16_t* name) {
  const std::u16string path = folder + u"\\" + name;
  DiskImageFile* image = OpenDiskImageFile(path.c_str());
  walk->Step();
  if (!image) return;
  std::lock_guard<std::mutex> hold(walk->mutex);
  walk->found.push_back(image);
}

void ScanFolder(DriveWalk* walk, const FolderQueueNode& node, std::deque<FolderQueueNode>* queue) {
  if (node.depth >= walk->depthLimit) return;
  // The root is "X:\": "X:" alone names the drive's current folder.
  const std::u16string listed = node.path + u"\\";
  platform::ScanFolder(listed.c_str(), [&](const char16_t* name, platform::ScanEntryKind kind) {
    walk->Step();
    if (walk->stop.load()) return false;
    if (kind == platform::ScanEntryKind::File) {
      if (HasImageExtension(name)) CheckFile(walk, node.path, name);
    } else if (kind == platform::ScanEntryKind::Folder) {
      // Links and other volumes are never entered: a link loop, or the system's own trees mounted
      // below the root, would never end.
      queue->push_back({node.depth + 1, node.path + u"\\" + name});
    }
    return true;
  });
  walk->Step();
}

void Walk(const std::shared_ptr<DriveWalk>& walk) {
  std::deque<FolderQueueNode> queue;
  queue.push_back({0, std::u16string{walk->letter, u':'}});
  while (!queue.empty() && !walk->stop.load()) {
    FolderQueueNode node = std::move(queue.front());
    queue.pop_front();
    ScanFolder(walk.get(), node, &queue);
  }
  std::vector<DiskImageFile*> unclaimed;
  bool silent = false;
  {
    std::lock_guard<std::mutex> hold(walk->mutex);
    walk->done = true;
    if (walk->givenUp) unclaimed.swap(walk->found);
    silent = walk->silent;
  }
  walk->ended.notify_all();
  for (DiskImageFile* image : unclaimed) image->Release();
  if (silent) {
    std::lock_guard<std::mutex> hold(g_silentMutex);
    auto it = g_silentDrives->find(walk->letter);
    if (it != g_silentDrives->end()) g_silentDrives->erase(it);
  }
}

// Walks one drive and adds its images to the results; a drive that stops answering is given up.
void SearchDrive(ImageFileSearchContext* context, char16_t letter) {
  if (DriveIsSilent(letter)) {
    DebugLog("Image search skipped %c: (it has not answered since an earlier search)\n", static_cast<char>(letter));
    return;
  }
  auto walk = std::make_shared<DriveWalk>(letter, context->depthLimit);
  std::thread(Walk, walk).detach();
  std::unique_lock<std::mutex> hold(walk->mutex);
  while (!walk->done) {
    if (context->stop.load()) {
      walk->stop = 1;
      walk->givenUp = true;
      return;
    }
    if (walk->SinceLastStep() >= kAnswerBound) {
      walk->stop = 1;
      walk->givenUp = true;
      walk->silent = true;
      {
        // Before the walk can see itself given up, so that its end always finds the entry.
        std::lock_guard<std::mutex> silent(g_silentMutex);
        g_silentDrives->insert(letter);
      }
      hold.unlock();
      DebugLog("Image search skipped %c: (no answer within %d s)\n", static_cast<char>(letter),
               static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kAnswerBound).count()));
      return;
    }
    walk->ended.wait_for(hold, kWatchStep);
  }
  std::vector<DiskImageFile*> found;
  found.swap(walk->found);
  hold.unlock();
  std::lock_guard<std::mutex> results(context->lock);
  for (DiskImageFile* image : found)
    if (!context->owner->results.Add(image)) image->Release();
}

}  // namespace

void SearchIdleEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void SearchIdleEvent::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = false;
}

bool SearchIdleEvent::IsSet() {
  std::lock_guard<std::mutex> hold(mutex_);
  return set_;
}

bool SearchIdleEvent::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

ImageFileSearch::ImageFileSearch() {
  context = new (std::nothrow) ImageFileSearchContext();
  if (context) context->owner = this;
}

ImageFileSearch::~ImageFileSearch() {
  Stop();
  ClearResults();
  delete context;
}

void ImageFileSearch::SetDriveMaskSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> hold(g_hookMutex);
  g_driveMaskSource = std::move(source);
}

void ImageFileSearch::SetQueueHook(std::function<bool(uint32_t (*)(void*), void*)> hook) {
  std::lock_guard<std::mutex> hold(g_hookMutex);
  g_queueHook = std::move(hook);
}

void ImageFileSearch::ClearResults() {
  for (int i = 0; i < results.GetCount(); ++i) static_cast<DiskImageFile*>(results.Get(i))->Release();
  results.Clear();
}

bool ImageFileSearch::Start(intptr_t value) {
  if (!context || context->activeWorkers.load() != 0 || !context->idleEvent.IsSet()) return false;
  ClearResults();
  if (context->activeWorkers.load() != 0) return false;
  uint32_t mask = LogicalDriveMask();
  int drives = 0;
  for (uint32_t m = mask; m; m &= m - 1) ++drives;
  {
    std::lock_guard<std::mutex> hold(context->lock);
    context->done = 0;
    context->value = value;
    context->nextDrive = 0;
    context->stop = 0;
    context->driveMask = mask;
  }
  if (drives == 0) {
    // Nothing to search: the search is over at once.
    context->done = 1;
    if (completion) completion->OnSearchComplete(value);
    return true;
  }
  const int workers = drives < kMaxWorkers ? drives : kMaxWorkers;
  // Every worker is counted before any is queued: an early worker must not see the count reach zero
  // and end the search while others are still waiting to start.
  context->activeWorkers = workers;
  context->idleEvent.Reset();
  // A worker that cannot be queued ends at once; the others take its drives.
  for (int i = 0; i < workers; ++i)
    if (!QueueWorker(&ImageFileSearch::Worker, context)) EndWorker(context);
  return true;
}

uint32_t ImageFileSearch::Worker(void* data) {
  auto* context = static_cast<ImageFileSearchContext*>(data);
  for (;;) {
    char16_t letter = 0;
    {
      std::lock_guard<std::mutex> hold(context->lock);
      while (context->driveMask && !letter) {
        if (context->driveMask & 1) letter = static_cast<char16_t>(u'A' + context->nextDrive);
        context->driveMask >>= 1;
        ++context->nextDrive;
      }
    }
    if (!letter || context->stop.load()) break;
    SearchDrive(context, letter);
  }
  EndWorker(context);
  return 0;
}

void ImageFileSearch::EndWorker(ImageFileSearchContext* context) {
  if (context->activeWorkers.fetch_sub(1) != 1) return;
  // The last worker ends the search. Nothing of the search object is touched once the event is set:
  // the owner may free it then.
  const bool done = !context->stop.load();
  ImageFileSearchComplete* completion = nullptr;
  intptr_t value = 0;
  {
    std::lock_guard<std::mutex> hold(context->lock);
    context->done = done ? 1 : 0;
    completion = context->owner->completion;
    value = context->value;
  }
  context->idleEvent.Set();
  if (done && completion) completion->OnSearchComplete(value);
}

void ImageFileSearch::Stop() {
  if (!context) return;
  context->stop = 1;
  while (!context->idleEvent.Wait(1000)) {
  }
}

void ImageFileSearch::ForEachWithSuffix(void (*callback)(DiskImageFile* image, void* user),
                                        const char16_t* const* suffixes, void* user) {
  if (!callback || !suffixes) return;
  for (int i = 0; i < results.GetCount(); ++i) {
    auto* image = static_cast<DiskImageFile*>(results.Get(i));
    const WideString path = image->GetPath();
    const size_t length = WideLength(path);
    for (const char16_t* const* suffix = suffixes; *suffix; ++suffix) {
      const size_t n = WideLength(*suffix);
      if (n <= length && WideCompareNoCase(path.GetText() + length - n, *suffix) == 0) {
        callback(image, user);
        break;
      }
    }
  }
}
