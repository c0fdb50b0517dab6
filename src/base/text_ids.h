#pragma once
// Ids of the language file's texts, by what they say.

inline constexpr unsigned kTextDefaultLabel = 10;   // the new stick's label when none is given
inline constexpr unsigned kTextNoticeTitle = 11;    // title of the program's message boxes
inline constexpr unsigned kTextWindowTitle = 100;   // the main window's title
inline constexpr unsigned kTextMoreSettings = 101;  // an options button while its box is hidden
inline constexpr unsigned kTextBack = 102;          // an options button while its box is shown
inline constexpr unsigned kTextSearching = 103;
inline constexpr unsigned kTextImagesFound = 104;  // %d: how many
inline constexpr unsigned kTextPreparingDownload = 105;
inline constexpr unsigned kTextDownloadFailed = 108;
inline constexpr unsigned kTextReachingServer = 154;  // a download that nothing has come for yet
inline constexpr unsigned kTextVolumeFull = 153;      // a download found no room in the data folder
inline constexpr unsigned kTextCopyingFiles = 113;
inline constexpr unsigned kTextFormattingStick = 115;
inline constexpr unsigned kTextUpdateFailed = 120;
inline constexpr unsigned kTextSinglePartition = 130;  // the system has one partition only
inline constexpr unsigned kTextLogAfterRestart = 131;  // %s: the log file
inline constexpr unsigned kTextBusyOnClose = 133;      // a close refused while a job runs
inline constexpr unsigned kTextConfirmUsbWrite = 134;  // %s: the stick
inline constexpr unsigned kTextConfirmLocalPe = 135;   // %s: the system partition
inline constexpr unsigned kTextConfirmBackup = 136;    // %s: the partition, %s: the image
inline constexpr unsigned kTextConfirmRestore = 137;   // %s: the partition
inline constexpr unsigned kTextRebootAfterDone = 138;
inline constexpr unsigned kTextNoSystemPartition = 141;      // an install finds no system partition
inline constexpr unsigned kTextNoPartitionChosen = 142;      // a backup or restore has no partition
inline constexpr unsigned kTextNoUsbDrive = 143;             // the stick list is empty
inline constexpr unsigned kTextLinkNotOpened = 144;          // %s: the address
inline constexpr unsigned kTextEditionsNotDownloaded = 145;  // the update check failed
inline constexpr unsigned kTextNoBuiltInEditions = 146;      // no check ran, the built-in list has none
inline constexpr unsigned kTextNoDownloadedEditions = 147;   // the downloaded list has none
inline constexpr unsigned kTextNoImagesFound = 148;
inline constexpr unsigned kTextNoEditionChosen = 149;
inline constexpr unsigned kTextEditionWithoutFiles = 150;
inline constexpr unsigned kTextNoRepairablePartition = 151;
inline constexpr unsigned kTextOtherInstanceRuns = 152;  // a restarted run cannot take the lock
