/*
 * Provides a password edit that draws a hint image over its background, and a file list whose rows
 * are checked off the UI thread. AddFile queues each row under its path's volume letter in
 * waiting_; one question per letter is open at a time in asking_. Its answer is posted back to the
 * UI thread and handled by TakeAnswer, which then asks about the rows that queued meanwhile. A
 * timer per letter marks rows as not answering when a volume stays silent.
 */
#include "app/custom_controls.h"

#include <cstdio>
#include <ctime>

#include "app/language_table.h"
#include "app/volume_question.h"
#include "base/wide_string.h"
#include "disk/drive_access.h"
#include "platform/files.h"

using namespace ui;

void* CPasswordEditUI::GetInterface(std::u16string_view name) {
  if (name == u"PasswordEditUI") return this;
  return CEditUI::GetInterface(name);
}

void CPasswordEditUI::SetAttribute(TextArg name, TextArg value) {
  CEditUI::SetAttribute(name, value);
  if (name == u"hintimage") hintImage_ = std::u16string(value);
}

void CPasswordEditUI::PaintBkImage(CRenderTarget& target) {
  CEditUI::PaintBkImage(target);
  // Drawn after the base background so the hint sits on top of it.
  if (!hintImage_.empty()) DrawImage(target, hintImage_);
}

// Ask fills found and infos index by index, so found[i] and infos[i] describe rows[i].
struct CImageFileListUI::RowsQuestion final : VolumeQuestion {
  std::vector<PendingRow> rows;
  // The answer: whether each path was found, and what it is.
  std::vector<bool> found;
  std::vector<platform::PathInfo> infos;

 protected:
  void Ask() override {
    found.resize(rows.size());
    infos.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) found[i] = platform::GetPathInfo(rows[i].second.c_str(), &infos[i]);
  }
};

// Callbacks copy self_, and the destructor nulls it, so an answer arriving after the list is gone
// is dropped.
CImageFileListUI::CImageFileListUI(ui::CPaintManagerUI* manager)
    : manager_(manager), self_(std::make_shared<CImageFileListUI*>(this)) {}

CImageFileListUI::~CImageFileListUI() { *self_ = nullptr; }

void* CImageFileListUI::GetInterface(std::u16string_view name) {
  if (name == u"ImageFileListUI") return this;
  return CListUI::GetInterface(name);
}

// A file time counts 100 ns units since 1601; for example 116444736000000000 divides to
// 11644473600 s, minus the delta gives 0, shown as "1970-01-01 00:00:00".
std::u16string FormatFileTimeUtc(uint64_t fileTime) {
  // 11644473600 s lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  std::time_t seconds = static_cast<std::time_t>(static_cast<int64_t>(fileTime / 10000000ULL) - kEpochDelta);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

bool CImageFileListUI::AddFile(const char16_t* path) {
  if (!path) return false;
  // The first row loads the layout; later rows are created from the builder's cached copy.
  CControlUI* row = rowBuilder_.IsLoaded()
                        ? rowBuilder_.Create(nullptr, manager_)
                        : rowBuilder_.Create(LanguageTable::LayoutPath(u"el.xml"), nullptr, manager_);
  if (!row) return false;
  if (!Add(row)) return false;
  // Tags only grow and are never reused, so a tag still names its row after other rows are
  // removed.
  const uintptr_t tag = nextTag_++;
  row->SetTag(tag);
  if (CControlUI* name = manager_->FindSubControlByName(row, u"el_name")) {
    name->SetText(path);
    name->SetEnabled(false);  // until the file is known to be there
  }
  const char16_t letter = VolumeLetterOf(path);
  waiting_[letter].emplace_back(tag, path);
  auto open = asking_.find(letter);
  // With no open question on the letter the row is asked about at once; otherwise it waits for the
  // current answer.
  if (open == asking_.end()) {
    AskNext(letter);
  } else if (VolumeIsSilent(letter) && !open->second->Answered()) {
    SayNotAnswering(tag);
  }
  return true;
}

// Asks the volume about every row waiting on it, in one question of its own.
void CImageFileListUI::AskNext(char16_t letter) {
  auto waiting = waiting_.find(letter);
  if (waiting == waiting_.end()) return;
  auto q = std::make_shared<RowsQuestion>();
  for (PendingRow& r : waiting->second) {
    if (RowOf(r.first)) q->rows.push_back(std::move(r));  // rows removed meanwhile are not asked about
  }
  waiting_.erase(waiting);
  // When every queued row was removed, neither a question nor a timer is started.
  if (q->rows.empty()) return;
  q->letter = letter;
  asking_[letter] = q;
  // Said at once where another question on the volume is already overdue; asked all the same, so the
  // rows are filled in once the volume answers again.
  if (VolumeIsSilent(letter)) {
    for (const PendingRow& r : q->rows) SayNotAnswering(r.first);
  }
  // The lambdas hold q, keeping the question alive until its answer reaches the UI thread.
  q->Start([q, self = self_] {
    ui::PostToUiThread([q, self] {
      if (*self) (*self)->TakeAnswer(q);
    });
  });
  // The timer's id is the letter, which DoEvent reads back from wParam.
  manager_->SetTimer(this, letter, kVolumeAnswerBoundMs);
}

void CImageFileListUI::DoEvent(ui::TEventUI& event) {
  if (event.Type != ui::UIEVENT_TIMER) {
    CListUI::DoEvent(event);
    return;
  }
  const auto letter = static_cast<char16_t>(event.wParam);
  manager_->KillTimer(this, letter);
  auto open = asking_.find(letter);
  if (open == asking_.end() || !open->second->MarkOverdue()) return;
  // Both the rows being asked about and those queued behind them show the not-answering text.
  for (const PendingRow& r : open->second->rows) SayNotAnswering(r.first);
  if (auto waiting = waiting_.find(letter); waiting != waiting_.end()) {
    for (const PendingRow& r : waiting->second) SayNotAnswering(r.first);
  }
}

void CImageFileListUI::TakeAnswer(const std::shared_ptr<RowsQuestion>& q) {
  auto open = asking_.find(q->letter);
  // Only the question currently open for its letter is taken; any other answer is ignored.
  if (open == asking_.end() || open->second != q) return;
  asking_.erase(open);
  manager_->KillTimer(this, q->letter);
  for (size_t i = 0; i < q->rows.size(); ++i) {
    CControlUI* row = RowOf(q->rows[i].first);
    if (!row) continue;
    const platform::PathInfo& info = q->infos[i];
    // Paths that were not found, and directories, are removed from the list.
    if (!q->found[i] || (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      RemoveAt(GetItemIndex(row));
      continue;
    }
    if (CControlUI* name = manager_->FindSubControlByName(row, u"el_name")) name->SetEnabled(true);
    WideString size;
    FormatSizeText(&size, true, info.size);
    if (CControlUI* s = manager_->FindSubControlByName(row, u"el_size")) s->SetText(size);
    if (CControlUI* t = manager_->FindSubControlByName(row, u"el_timestamp"))
      t->SetText(FormatFileTimeUtc(info.creationTime));
  }
  // Rows queued during this question are now asked about in a new one.
  AskNext(q->letter);
}

void CImageFileListUI::SayNotAnswering(uintptr_t tag) {
  if (CControlUI* row = RowOf(tag)) {
    // Only the size cell changes, so the name stays disabled until an answer arrives.
    if (CControlUI* s = manager_->FindSubControlByName(row, u"el_size")) s->SetText(kNotAnsweringText);
  }
}

CControlUI* CImageFileListUI::RowOf(uintptr_t tag) const {
  for (int i = 0; i < GetCount(); ++i) {
    if (GetItemAt(i)->GetTag() == tag) return GetItemAt(i);
  }
  return nullptr;
}
