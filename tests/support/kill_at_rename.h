#pragma once
// A kill at the worst moment: a child process stopped for good as it is about to rename a file,
// where a power cut or a kill between two steps of a rewrite would hit.
#include <functional>

namespace testsupport {

enum class KillResult {
  Killed,       // killed on entering its n-th rename, before the call ran
  Ended,        // ran to its end with fewer renames
  Unsupported,  // the child cannot be traced here
  TimedOut,     // killed when it had not ended in its time (a hung child is never waited for long)
};

// Runs `work` in a child process (forked from this one) and kills it with SIGKILL as it enters its
// `n`-th call of rename, renameat or renameat2 (counted from 1). A child still running after
// `limitSeconds` is killed too.
KillResult KillAtRename(int n, const std::function<void()>& work, int limitSeconds = 120);

}  // namespace testsupport
