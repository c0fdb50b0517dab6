#include "support/holding_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

HoldingProcess::HoldingProcess(Hold hold, const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    if (hold == Hold::CurrentFolder ? chdir(path.c_str()) != 0 : open(path.c_str(), O_RDONLY) < 0) _exit(1);
    // One byte says the path is held; the descriptor opened above lives on in sleep.
    if (write(ready[1], "h", 1) != 1) _exit(1);
    close(ready[1]);
    execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(1);
  }
  close(ready[1]);
  char c = 0;
  ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

HoldingProcess::~HoldingProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace testsupport
