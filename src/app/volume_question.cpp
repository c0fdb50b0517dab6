#include "app/volume_question.h"

#include <mutex>
#include <set>
#include <thread>

namespace {

std::mutex g_silentMutex;
// Volumes with a question past its bound and still unanswered: a second look at such a volume is
// told at once instead of leaving one more thread waiting. Never destroyed: the waiting threads may
// outlive everything else.
auto* g_silentVolumes = new std::multiset<char16_t>;

}  // namespace

char16_t VolumeLetterOf(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return 0;
  const char16_t c = path[0];
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? c : 0;
}

bool VolumeIsSilent(char16_t letter) {
  std::lock_guard<std::mutex> lock(g_silentMutex);
  return letter && g_silentVolumes->count(letter);
}

std::u16string FolderNotAnsweringText(const std::u16string& folder) { return u"文件夹没有响应: " + folder; }

void VolumeQuestion::Start(std::function<void()> told) {
  std::thread([self = shared_from_this(), told = std::move(told)] {
    self->Ask();
    {
      std::lock_guard<std::mutex> lock(g_silentMutex);
      self->answered_ = true;
      if (self->overdue_) {
        auto it = g_silentVolumes->find(self->letter);
        if (it != g_silentVolumes->end()) g_silentVolumes->erase(it);
      }
    }
    told();
  }).detach();
}

bool VolumeQuestion::MarkOverdue() {
  std::lock_guard<std::mutex> lock(g_silentMutex);
  if (answered_ || overdue_) return false;
  overdue_ = true;
  if (letter) g_silentVolumes->insert(letter);
  return true;
}
