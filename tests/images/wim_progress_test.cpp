// The library's progress messages turned into stage texts and percents.
#include <wimlib.h>

#include <gtest/gtest.h>

#include <vector>

#include "images/wim_image_ops.h"
#include "support/progress_recorder.h"

// Each case feeds one library message through ProgressCallback and checks what reaches the
// recorder. The callback returns 0 in every case, so the library is never asked to stop.
TEST(WimProgress, MessagesToStagesAndPercents) {
  struct Case {
    const char* what;
    int message;
    uint64_t done, total;
    bool sink;
    std::vector<unsigned> ids;
    std::vector<int> percents;
  };
  // The expected percent is done over total, scaled to 100: 5 of 20 files gives 25, and 1 of 3
  // bytes gives 33. A zero total gives 0 instead of a division by zero.
  const std::vector<Case> cases = {
      {"file structure: loading text, file count",
       WIMLIB_PROGRESS_MSG_EXTRACT_FILE_STRUCTURE,
       5,
       20,
       true,
       {204},
       {25}},
      {"file structure without files", WIMLIB_PROGRESS_MSG_EXTRACT_FILE_STRUCTURE, 0, 0, true, {204}, {0}},
      {"streams: stage text, bytes", WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS, 3ull << 40, 4ull << 40, true, {202}, {75}},
      {"streams without bytes", WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS, 7, 0, true, {202}, {0}},
      {"writing: stage text, bytes", WIMLIB_PROGRESS_MSG_WRITE_STREAMS, 1, 3, true, {202}, {33}},
      {"other messages say nothing", WIMLIB_PROGRESS_MSG_SCAN_DENTRY, 1, 2, true, {}, {}},
      {"no sink", WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS, 1, 2, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ProgressRecorder progress;
    // The context carries stage id 202 and the sink. File-structure messages report under 204
    // instead, and a null sink means nothing is recorded.
    WimProgressContext context{202, c.sink ? &progress : nullptr};
    // Zeroed so that only the union member read for the chosen message holds data.
    wimlib_progress_info info{};
    if (c.message == WIMLIB_PROGRESS_MSG_EXTRACT_FILE_STRUCTURE) {
      info.extract.current_file_count = c.done;
      info.extract.end_file_count = c.total;
    } else if (c.message == WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS) {
      info.extract.completed_bytes = c.done;
      info.extract.total_bytes = c.total;
    } else if (c.message == WIMLIB_PROGRESS_MSG_WRITE_STREAMS) {
      info.write_streams.completed_bytes = c.done;
      info.write_streams.total_bytes = c.total;
    }
    EXPECT_EQ(WimImageOps::ProgressCallback(c.message, &info, &context), 0);
    EXPECT_EQ(progress.ids(), c.ids);
    EXPECT_EQ(progress.percents(), c.percents);
  }
}
