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
inline constexpr unsigned kTextReachingServer = 154;       // a download that nothing has come for yet
inline constexpr unsigned kTextVolumeFull = 153;           // a download found no room in the data folder
inline constexpr unsigned kTextFileChangedOnServer = 159;  // the server's file changed during a download
inline constexpr unsigned kTextDataFolderUnfit = 160;      // the data folder cannot take a download
inline constexpr unsigned kTextServerSentPage = 161;       // the servers answer with a page, not the file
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
inline constexpr unsigned kTextNoUsbDriveOrDisk = 155;       // ... while USB hard disks are listed too
inline constexpr unsigned kTextNoUsbDriveChosen = 156;       // sticks are listed, none is chosen
inline constexpr unsigned kTextChosenUsbDriveGone = 157;     // the chosen stick went away
inline constexpr unsigned kTextChosenPartitionGone = 158;    // the chosen partition went away
inline constexpr unsigned kTextLinkNotOpened = 144;          // %s: the address
inline constexpr unsigned kTextEditionsNotDownloaded = 145;  // the update check failed
inline constexpr unsigned kTextNoBuiltInEditions = 146;      // no check ran, the built-in list has none
inline constexpr unsigned kTextNoDownloadedEditions = 147;   // the downloaded list has none
inline constexpr unsigned kTextNoImagesFound = 148;
inline constexpr unsigned kTextNoEditionChosen = 149;
inline constexpr unsigned kTextEditionWithoutFiles = 150;
inline constexpr unsigned kTextNoRepairablePartition = 151;
inline constexpr unsigned kTextOtherInstanceRuns = 152;  // a restarted run cannot take the lock
inline constexpr unsigned kTextUsbWritten = 119;
// Why the USB job refused the drive.
inline constexpr unsigned kTextUsbImageTooLarge = 180;  // %s: what the files need, %s: the stick's size
inline constexpr unsigned kTextUsbNotIso = 181;         // not an ISO that can be read
inline constexpr unsigned kTextUsbNoKnownLoader = 182;  // %s: the file system
inline constexpr unsigned kTextUsbFileTooLarge = 183;  // %s: the file, %s: its size, %s: the file system, %s: its limit
inline constexpr unsigned kTextUsbUnwritableName = 184;   // %s: the file
inline constexpr unsigned kTextUsbNameTooLong = 185;      // %s: the file, %s: the bytes a name may have
inline constexpr unsigned kTextUsbPathTooLong = 186;      // %s: the path, %s: its length, %s: the limit
inline constexpr unsigned kTextUsbDriveTooSmall = 187;    // %s: the stick's size, %s: the file system
inline constexpr unsigned kTextUsbNoBootRecordFor = 188;  // %s: the file system
inline constexpr unsigned kTextUsbNoUefiLoader = 189;     // the image has no UEFI loader, UEFI was chosen
inline constexpr unsigned kTextUsbNoLoader = 190;         // nothing in the image starts the stick
inline constexpr unsigned kTextUsbDriveInUse = 194;       // %s: the programs or devices that hold the stick
// %s: the loader in the image, %s: its size, %s: the size its PE image needs.
inline constexpr unsigned kTextUsbUefiLoaderCut = 195;
// A written stick that starts in less than the chosen mode.
inline constexpr unsigned kTextUsbStartsUefiOnly = 191;
inline constexpr unsigned kTextUsbStartsUefi32Only = 192;
// Only on the UEFI firmware of other machines: %s, %s name the loaders' machines.
inline constexpr unsigned kTextUsbStartsOtherUefiOnly = 193;
inline constexpr unsigned kTextLocalPeInstallFailed = 170;  // the local PE entry could not be installed
inline constexpr unsigned kTextLocalPeRemovalFailed = 171;  // the local PE entry stays: the removal failed
