#pragma once
// Work items run on pool threads. A long-running item gets a thread of its own so that it never
// holds up the short ones.
#include <cstdint>

namespace platform {

using WorkItemFunction = uint32_t (*)(void* context);

// Flags of QueueWorkItem.
inline constexpr uint32_t kWorkItemDefault = 0;
inline constexpr uint32_t kWorkItemLongFunction = 0x10;

// Queues `function(context)`. False, with the last error set, when no thread could take it; the
// function is then never called.
bool QueueWorkItem(WorkItemFunction function, void* context, uint32_t flags);

}  // namespace platform
