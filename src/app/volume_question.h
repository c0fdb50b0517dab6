#pragma once
// Questions the window has about paths on users' volumes (does it exist, what is it, what does the
// folder hold) are never asked on the window's thread: a volume whose driver stopped answering (a hung
// disk, a gone network server) would hold the window, its close button with it, for as long as it
// stays silent. Each question goes to a thread of its own, which hands the answer back to the window
// thread; one without an answer after kVolumeAnswerBoundMs is said to the user while every control
// keeps working, and its volume is not asked again until that answer comes back. Nobody ever waits
// for such a thread, the program's exit included.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

constexpr unsigned kVolumeAnswerBoundMs = 3000;

// The volume letter of a program path ("d:\x" gives 'D'), 0 when it has none.
char16_t VolumeLetterOf(std::u16string_view path);
// Whether a question on the volume is past its bound and still unanswered.
bool VolumeIsSilent(char16_t letter);
// What the user is told about a folder that does not answer: "文件夹没有响应: D:\".
std::u16string FolderNotAnsweringText(const std::u16string& folder);

class VolumeQuestion : public std::enable_shared_from_this<VolumeQuestion> {
 public:
  virtual ~VolumeQuestion() = default;

  // The volume asked, 0 when none; set before Start.
  char16_t letter = 0;

  // Runs Ask() on a thread of its own (the question is kept alive for it), then `told` on that
  // thread, which hands the answer to the window thread (a posted message or call).
  void Start(std::function<void()> told);
  // Ask() is done and its answer may be read.
  bool Answered() const { return answered_.load(); }
  // The bound passed (window thread): true when the question is still unanswered, and its volume is
  // then held silent until the answer comes back; false when the answer is on its way.
  bool MarkOverdue();

 protected:
  // Asks the volume; runs on the question's own thread and writes only the question's own fields.
  virtual void Ask() = 0;

 private:
  bool overdue_ = false;  // under the silent volumes' lock
  std::atomic<bool> answered_{false};
};
