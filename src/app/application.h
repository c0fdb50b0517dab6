#pragma once
// The program's start and end: the checks and set-up before the main window, its message loop,
// and the ordered teardown after it.
#include <memory>

namespace platform {
class InstanceLock;
}

// True when one argument is "--start" (letter case ignored): the run that a self-update started.
bool HasRestartArgument(int argc, const char* const* argv);

// The whole run on the calling thread, which becomes the UI thread. 0 for a normal end, for a
// second instance and when the lock or the download engine cannot be had; -1 when the process lacks
// a privilege the jobs need; 1 when the window cannot be shown (no display) or a restarted run gave
// up waiting for the instance before it.
int RunApplication(bool restarted);

// How long a restarted run waits for the instance that started it to let go of the lock.
inline constexpr unsigned kRestartLockWaitMs = 30000;

// The single-instance lock of a run: true when the run goes on, holding it in `lock`. A second
// instance is refused at once; a restarted run waits up to `waitMs` for the instance that started
// it to let go, and `*timedOut` then says whether it gave up waiting.
bool TakeInstanceLock(bool restarted, std::unique_ptr<platform::InstanceLock>* lock,
                      unsigned waitMs = kRestartLockWaitMs, bool* timedOut = nullptr);

// The restart clean-up: deletes the executable a self-update replaced (named by the stored value
// "PendingFileRenameOperations"), retrying while the old process may still hold it, and removes the
// value. `retryWaitMs` is the pause between the 8 tries.
void DeleteReplacedExecutable(unsigned retryWaitMs = 400);
