#pragma once
// Ids of the language file's texts that more than one place shows.

inline constexpr unsigned kTextDefaultLabel = 10;  // the new stick's label when none is given
inline constexpr unsigned kTextNoticeTitle = 11;   // title of the program's message boxes
inline constexpr unsigned kTextPreparingDownload = 105;
inline constexpr unsigned kTextDownloadFailed = 108;
inline constexpr unsigned kTextCopyingFiles = 113;
inline constexpr unsigned kTextFormattingStick = 115;
inline constexpr unsigned kTextUpdateFailed = 120;
inline constexpr unsigned kTextConfirmRestore = 137;     // %s: the partition
inline constexpr unsigned kTextNoSystemPartition = 141;  // an install finds no system partition
inline constexpr unsigned kTextNoPartitionChosen = 142;  // a backup or restore has no partition
