/*
 * Defines the job status word and last-write outcome, both starting at 0.
 */
#include "base/error_status.h"

std::atomic<uint32_t> ErrorStatus{0};
std::atomic<uint32_t> LastWriteError{0};
