#pragma once
// Whether this process may do what the disk jobs and the reboot need (the Win32 form enables token
// privileges; here the process must hold the matching capabilities, which root has).

namespace platform {

enum class Privilege {
  Shutdown,           // restart the machine
  SystemEnvironment,  // firmware variables, block devices, mounts
  Backup,             // read every file
  Restore,            // write every file and its owner
};

// True when the process holds every capability the privilege stands for.
bool HoldsPrivilege(Privilege privilege);

}  // namespace platform
