#pragma once
// The USB job's end in the window's words: why the job refused the drive, and where a drive it wrote
// starts when that is less than the user chose.
#include "base/wide_string.h"
#include "media/pe_iso_writer.h"

// The error page's text for a refusal; empty when the cause has no words beyond the log.
WideString UsbRefusalText(const PrecheckRefusal& refusal);
// The success page's text id, and its text.
unsigned UsbSuccessTextId(DriveStartsOnly startsOnly);
WideString UsbSuccessText(const PEIsoWriterOutcome& outcome);
