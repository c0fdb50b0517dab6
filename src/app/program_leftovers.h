#pragma once
// What an earlier run left behind when it was killed, removed at the next start: the download
// engine's private folders in the temporary folder, and the new-version install's fresh files beside
// the program, with its backup when no restart record names it. Only the program's own names, only
// what this user made, never through a link.
#include "base/wide_string.h"

// `updateTarget` is the program file the new-version install replaces. Call with the instance lock
// held, so that no other run is using what is removed.
void RemoveProgramLeftovers(const WideString& updateTarget);

// Removes the half copies of finished downloads that an end in the middle of their copy left in the
// data folder (a program path): this user's regular files named "<name>.~" and eight letters.
void RemoveHalfCopiedDownloads(const WideString& dataFolder);
