/*
 * Turns the USB writer's precheck refusal and its finished outcome into the text the wizard's
 * error or success page shows. Each refusal cause selects a localized template and fills it from
 * the refusal's subject, file system, size and limit fields. Sizes go through the shared size
 * formatter and counts through plain decimal digits. The success text follows the outcome's
 * startsOnly value.
 */
#include "app/usb_job_texts.h"

#include <string>

#include "app/language_table.h"
#include "base/text_ids.h"
#include "disk/drive_access.h"

namespace {

WideString Words(const std::string& utf8) { return WideString::FromUtf8(utf8.c_str()); }

WideString Number(uint64_t n) { return Words(std::to_string(n)); }

// Any leading spaces in the formatter's output are skipped so the size reads inline within a
// sentence.
WideString Size(uint64_t bytes) {
  WideString text;
  FormatSizeText(&text, true, bytes);
  const char16_t* at = text.GetText();
  while (*at == u' ') ++at;
  return WideString(at);
}

}  // namespace

WideString UsbRefusalText(const PrecheckRefusal& r) {
  // Both fields are converted before the switch, even for causes whose template uses neither.
  const WideString subject = Words(r.subject), fileSystem = Words(r.fileSystem);
  WideString text;
  switch (r.cause) {
    case PrecheckCause::kFileSystem:
      text.Format(GetLocalizedText(kTextUsbNoBootRecordFor), fileSystem.GetText());
      break;
    case PrecheckCause::kImageTooLarge:
      text.Format(GetLocalizedText(kTextUsbImageTooLarge), Size(r.size).GetText(), Size(r.limit).GetText());
      break;
    case PrecheckCause::kNotIso:
      text = GetLocalizedText(kTextUsbNotIso);
      break;
    case PrecheckCause::kNoKnownLoader:
      text.Format(GetLocalizedText(kTextUsbNoKnownLoader), fileSystem.GetText());
      break;
    case PrecheckCause::kFileTooLarge:
      text.Format(GetLocalizedText(kTextUsbFileTooLarge), subject.GetText(), Size(r.size).GetText(),
                  fileSystem.GetText(), Size(r.limit).GetText());
      break;
    case PrecheckCause::kUnwritableName:
      text.Format(GetLocalizedText(kTextUsbUnwritableName), subject.GetText());
      break;
    // Here `limit` is a character count printed as a plain number, not a byte size.
    case PrecheckCause::kNameTooLong:
      text.Format(GetLocalizedText(kTextUsbNameTooLong), subject.GetText(), Number(r.limit).GetText());
      break;
    // For paths, both `size` and `limit` are lengths, so both are printed as plain numbers.
    case PrecheckCause::kPathTooLong:
      text.Format(GetLocalizedText(kTextUsbPathTooLong), subject.GetText(), Number(r.size).GetText(),
                  Number(r.limit).GetText());
      break;
    case PrecheckCause::kDriveTooSmall:
      text.Format(GetLocalizedText(kTextUsbDriveTooSmall), Size(r.size).GetText(), fileSystem.GetText());
      break;
    case PrecheckCause::kNoUefiLoader:
      text = GetLocalizedText(kTextUsbNoUefiLoader);
      break;
    case PrecheckCause::kUefiLoaderCut:
      text.Format(GetLocalizedText(kTextUsbUefiLoaderCut), subject.GetText(), Size(r.size).GetText(),
                  Size(r.limit).GetText());
      break;
    case PrecheckCause::kNoLoader:
      text = GetLocalizedText(kTextUsbNoLoader);
      break;
    case PrecheckCause::kDriveInUse:
      text.Format(GetLocalizedText(kTextUsbDriveInUse), subject.GetText());
      break;
    // These causes leave the text empty, which callers take to mean the log holds the only
    // explanation.
    case PrecheckCause::kNone:
    case PrecheckCause::kOther:
      break;
  }
  return text;
}

unsigned UsbSuccessTextId(DriveStartsOnly startsOnly) {
  switch (startsOnly) {
    case DriveStartsOnly::kUefi:
      return kTextUsbStartsUefiOnly;
    case DriveStartsOnly::kUefi32:
      return kTextUsbStartsUefi32Only;
    case DriveStartsOnly::kUefiOtherMachines:
      return kTextUsbStartsOtherUefiOnly;
    // kAsChosen, and any value the switch does not list, falls through to the plain "written"
    // text.
    case DriveStartsOnly::kAsChosen:
      break;
  }
  return kTextUsbWritten;
}

WideString UsbSuccessText(const PEIsoWriterOutcome& outcome) {
  WideString text;
  // This template takes the machines string twice; every other outcome uses a template with no
  // arguments.
  if (outcome.startsOnly == DriveStartsOnly::kUefiOtherMachines) {
    const WideString machines = Words(outcome.uefiMachines);
    text.Format(GetLocalizedText(kTextUsbStartsOtherUefiOnly), machines.GetText(), machines.GetText());
  } else {
    text = GetLocalizedText(UsbSuccessTextId(outcome.startsOnly));
  }
  return text;
}
