#pragma once
// The program's end when the system asks for it (a shutdown, a closed terminal, a service manager),
// in the order a normal end keeps: the running USB job is stopped where its steps can stop and waited
// for, the download engine is told to stop, the volumes the program mounted are unmounted (their
// drivers write out and end), what the temporary register holds is deleted, and the remaining
// children are ended. The process then ends as the request asked.

// Installs EndProgramInOrder for the system's end requests; start-up calls it before the first job can
// start. False when requests keep ending the program at once.
bool InstallOrderlyEnd();

// The steps themselves (on the thread that watches the requests).
void EndProgramInOrder();

// How long the orderly end waits for a running job to reach a step where it stops.
inline constexpr unsigned kOrderlyEndJobWaitMs = 30000;
