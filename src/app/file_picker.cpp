#include "app/file_picker.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/dialogs.h"
#include "app/volume_question.h"
#include "base/wide_string.h"
#include "base/wildcard_match.h"
#include "platform/files.h"
#include "platform/volume_namespace.h"

using namespace ui;

namespace {

enum class PickerMode { Folder, Open, Save };

constexpr uintptr_t kFolderTag = 1;
constexpr uintptr_t kFileTag = 2;

// The picker never reads a folder or asks about a path on the window's thread (see
// volume_question.h): each question posts kAnswerMessage to the picker when answered, and one that has
// no answer after its bound is said below the list.
constexpr uint32_t kAnswerMessage = WM_USER + 200;
constexpr uintptr_t kAnswerTimer = 1;

struct Question;
void Answer(Question& q);

struct Question final : VolumeQuestion {
  enum class Kind { Open, Enter, Accept };
  Kind kind = Kind::Enter;
  std::u16string path;        // Open: where to start; Enter: the folder; Accept: the typed path
  std::u16string firstDrive;  // Open: where to start when the path leads nowhere ("C:\")
  std::u16string asked;       // the folder the question waits on, for the user

  // The answer, written by the question's thread before it counts as answered.
  std::u16string folder;  // Open: the folder to show (empty: none); Accept: the parent folder
  bool folderExists = false;
  std::u16string name;  // Open: the file named in the start path
  bool exists = false;  // Accept: the typed path exists
  uint32_t attributes = 0;
  std::vector<platform::FolderEntry> entries;  // of the folder shown

 protected:
  void Ask() override { Answer(*this); }
};

std::string LowerUtf8(const std::u16string& text) {
  char* utf8 = WideToUtf8(text.c_str());
  std::string s = utf8 ? utf8 : "";
  std::free(utf8);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "D:\a\b" -> "D:\a"; a drive's root stays.
std::u16string ParentFolder(const std::u16string& folder) {
  size_t slash = folder.find_last_of(u'\\');
  if (slash == std::u16string::npos || slash <= 2) return folder.substr(0, 2) + u"\\";
  return folder.substr(0, slash);
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() || folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

// A folder is listed with a trailing "\" so that it stands apart from the files.
std::u16string EntryName(const CControlUI* item) {
  std::u16string name = item->GetText();
  if (item->GetTag() == kFolderTag && !name.empty() && name.back() == u'\\') name.pop_back();
  return name;
}

// Runs on the question's own thread.
void Answer(Question& q) {
  switch (q.kind) {
    case Question::Kind::Open: {
      // The folder itself, or the folder of a file named in it (which need not exist yet), else the
      // first drive.
      std::u16string folder = q.path;
      if (folder.empty() || !platform::FolderExists(folder.c_str())) {
        if (!folder.empty()) {
          size_t slash = folder.find_last_of(u'\\');
          if (slash != std::u16string::npos) q.name = folder.substr(slash + 1);
          folder = ParentFolder(folder);
        }
        if (folder.empty() || !platform::FolderExists(folder.c_str())) folder = q.firstDrive;
      }
      q.folderExists = !folder.empty() && platform::FolderExists(folder.c_str());
      q.folder = folder;
      if (q.folderExists) platform::ListFolder(folder.c_str(), &q.entries);
      break;
    }
    case Question::Kind::Enter:
      q.folderExists = platform::FolderExists(q.path.c_str());
      if (q.folderExists) platform::ListFolder(q.path.c_str(), &q.entries);
      break;
    case Question::Kind::Accept: {
      q.folder = ParentFolder(q.path);
      q.folderExists = platform::FolderExists(q.folder.c_str());
      if (!q.folderExists) break;
      platform::PathInfo info;
      q.exists = platform::GetPathInfo(q.path.c_str(), &info);
      q.attributes = info.attributes;
      if (q.exists && (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) platform::ListFolder(q.path.c_str(), &q.entries);
      break;
    }
  }
}

class FilePickerDialog final : public DuiDialog {
 public:
  FilePickerDialog(PickerMode mode, std::vector<PickerFilter> filters, int filterIndex, std::u16string start)
      : DuiDialog(u"file_picker.xml"),
        mode_(mode),
        filters_(std::move(filters)),
        filterIndex_(filterIndex),
        start_(std::move(start)) {}

  const std::u16string& Chosen() const { return chosen_; }

  LResult HandleCustomMessage(uint32_t message, WParam wParam, LParam lParam, bool& handled) override {
    if (message == kAnswerMessage) {
      handled = true;
      if (question_ && question_->Answered()) TakeAnswer();
      return 0;
    }
    if (message == WM_TIMER && wParam == kAnswerTimer) {
      handled = true;
      KillTimer(GetHWND(), kAnswerTimer);
      if (question_ && !question_->Answered()) Overdue(*question_);
      return 0;
    }
    return DuiDialog::HandleCustomMessage(message, wParam, lParam, handled);
  }

  void Notify(TNotifyUI& msg) override {
    if (msg.sType == u"windowinit") {
      Init();
    } else if (msg.sType == u"click" && msg.pSender) {
      const char16_t* name = msg.pSender->GetName().c_str();
      if (WideCompareNoCase(name, u"btn_close") == 0 || WideCompareNoCase(name, u"btn_cancel") == 0) {
        Close(0);
      } else if (WideCompareNoCase(name, u"btn_up") == 0) {
        Enter(ParentFolder(folder_));
      } else if (WideCompareNoCase(name, u"btn_ok") == 0) {
        Accept();
      }
    } else if (msg.sType == u"itemselect" && msg.pSender) {
      const std::u16string& name = msg.pSender->GetName();
      if (name == u"combo_drive") {
        if (CControlUI* item = SelectedItem(u"combo_drive")) Enter(item->GetText() + u"\\");
      } else if (name == u"combo_filter") {
        filterIndex_ = static_cast<int>(static_cast<intptr_t>(msg.wParam)) + 1;
        Refresh();
      } else if (name == u"list_entries") {
        CControlUI* item = SelectedItem(u"list_entries");
        if (item && item->GetTag() == kFileTag && mode_ != PickerMode::Folder) SetText(u"edit_name", item->GetText());
      }
    } else if (msg.sType == u"return" && msg.pSender && msg.pSender->GetName() == u"edit_name") {
      Accept();  // a folder's name opens it, a file's name chooses it
    } else if (msg.sType == u"itemactivate" && msg.pSender) {
      if (msg.pSender->GetTag() == kFolderTag) {
        Enter(Join(folder_, EntryName(msg.pSender)));
      } else if (msg.pSender->GetTag() == kFileTag) {
        SetText(u"edit_name", msg.pSender->GetText());
        Accept();
      }
    }
  }

 private:
  CControlUI* SelectedItem(const char16_t* ownerName) {
    CControlUI* owner = FindControl(ownerName);
    auto* list = owner ? static_cast<IListOwnerUI*>(owner->GetInterface(u"IListOwner")) : nullptr;
    auto* container = owner ? static_cast<CContainerUI*>(owner->GetInterface(u"Container")) : nullptr;
    if (!list || !container || list->GetCurSel() < 0) return nullptr;
    return container->GetItemAt(list->GetCurSel());
  }

  void SetText(const char16_t* name, const std::u16string& text) {
    if (name == std::u16string_view(u"picker_message")) sayingSilent_ = false;
    if (CControlUI* c = FindControl(name)) c->SetText(text);
  }

  void Init() {
    static const char16_t* kTitles[] = {u"选择文件夹", u"打开文件", u"保存文件"};
    SetText(u"picker_title", kTitles[static_cast<int>(mode_)]);
    if (CControlUI* nameRow = FindControl(u"name_row")) nameRow->SetVisible(mode_ != PickerMode::Folder);
    auto* drives = static_cast<CComboUI*>(FindControl(u"combo_drive")->GetInterface(u"Combo"));
    uint32_t mask = platform::VolumeNamespace::GetLetterMask();
    for (int i = 0; i < 26; ++i) {
      if (!(mask & (1u << i))) continue;
      auto* item = new CListLabelElementUI;
      item->SetText(std::u16string(1, static_cast<char16_t>(u'A' + i)) + u":");
      drives->Add(item);
    }
    if (auto* combo = static_cast<CComboUI*>(FindControl(u"combo_filter")->GetInterface(u"Combo"))) {
      for (const PickerFilter& f : filters_) {
        auto* item = new CListLabelElementUI;
        item->SetText(f.text);
        combo->Add(item);
      }
      if (!filters_.empty())
        combo->SelectItem(std::clamp(filterIndex_, 1, static_cast<int>(filters_.size())) - 1, false, false);
    }
    // Start where asked when that folder exists, else at the first drive.
    auto q = std::make_shared<Question>();
    q->kind = Question::Kind::Open;
    q->path = start_;
    if (drives->GetCount() > 0) q->firstDrive = drives->GetItemAt(0)->GetText() + u"\\";
    // Told the user when it does not answer: the folder it opens in, or the one of the file named.
    q->asked = start_.empty()                                                        ? q->firstDrive
               : start_.back() == u'\\' || (start_.size() == 2 && start_[1] == u':') ? start_
                                                                                     : ParentFolder(start_);
    Ask(std::move(q));
  }

  void Enter(const std::u16string& folder) {
    auto q = std::make_shared<Question>();
    q->kind = Question::Kind::Enter;
    q->path = folder;
    q->asked = folder;
    Ask(std::move(q));
  }

  // Hands the question to a thread of its own; it replaces any question still open, whose answer is
  // then let go.
  void Ask(std::shared_ptr<Question> q) {
    q->letter = VolumeLetterOf(q->kind == Question::Kind::Accept ? ParentFolder(q->path) : q->asked);
    if (q->asked.size() == 2 && q->asked[1] == u':') q->asked += u'\\';
    question_ = q;
    if (VolumeIsSilent(q->letter)) {
      KillTimer(GetHWND(), kAnswerTimer);
      SayNotAnswering(*q);
      return;
    }
    const WindowId window = GetHWND();
    q->Start([window] { ui::PostMessage(window, kAnswerMessage); });
    SetTimer(window, kAnswerTimer, kVolumeAnswerBoundMs);
  }

  void Overdue(Question& q) {
    if (!q.MarkOverdue()) return;  // its message is on its way
    SayNotAnswering(q);
  }

  void SayNotAnswering(const Question& q) {
    SetText(u"picker_message",
            FolderNotAnsweringText(q.kind == Question::Kind::Accept ? ParentFolder(q.path) : q.asked));
    sayingSilent_ = true;
  }

  void TakeAnswer() {
    KillTimer(GetHWND(), kAnswerTimer);
    std::shared_ptr<Question> q = std::move(question_);
    switch (q->kind) {
      case Question::Kind::Open:
        if (q->folderExists) ShowFolder(q->folder, std::move(q->entries));
        if (mode_ == PickerMode::Save && !q->name.empty()) {
          CControlUI* nameEdit = FindControl(u"edit_name");
          if (nameEdit && nameEdit->GetText().empty()) nameEdit->SetText(q->name);
        }
        break;
      case Question::Kind::Enter:
        if (q->folderExists) ShowFolder(q->path, std::move(q->entries));
        break;
      case Question::Kind::Accept:
        Decide(*q);
        break;
    }
  }

  void ShowFolder(const std::u16string& folder, std::vector<platform::FolderEntry> entries) {
    // A folder that answers ends the word about one that did not.
    if (sayingSilent_) SetText(u"picker_message", u"");
    sayingSilent_ = false;
    entries_ = std::move(entries);
    folder_ = folder;
    if (folder_.size() > 3 && folder_.back() == u'\\') folder_.pop_back();
    SetText(u"edit_folder", folder_);
    auto* drives = static_cast<CComboUI*>(FindControl(u"combo_drive")->GetInterface(u"Combo"));
    for (int i = 0; i < drives->GetCount(); ++i) {
      if (WideCompareNoCase(drives->GetItemAt(i)->GetText().c_str(), folder_.substr(0, 2).c_str()) == 0) {
        drives->SelectItem(i, false, false);
      }
    }
    Refresh();
  }

  // Shows the folder's entries the filter takes, from its last listing.
  void Refresh() {
    auto* list = static_cast<CListUI*>(FindControl(u"list_entries")->GetInterface(u"List"));
    list->RemoveAll();
    std::vector<platform::FolderEntry>& entries = entries_;
    std::sort(entries.begin(), entries.end(), [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
      bool da = a.info.attributes & FILE_ATTRIBUTE_DIRECTORY, db = b.info.attributes & FILE_ATTRIBUTE_DIRECTORY;
      if (da != db) return da;
      return WideCompareNoCase(a.name.c_str(), b.name.c_str()) < 0;
    });
    const std::u16string patterns = filterIndex_ >= 1 && filterIndex_ <= static_cast<int>(filters_.size())
                                        ? filters_[filterIndex_ - 1].patterns
                                        : u"*.*";
    for (const platform::FolderEntry& e : entries) {
      bool folder = e.info.attributes & FILE_ATTRIBUTE_DIRECTORY;
      if (!folder && (mode_ == PickerMode::Folder || !MatchesPatterns(e.name, patterns))) continue;
      auto* item = new CListLabelElementUI;
      item->SetText(folder ? e.name + u"\\" : e.name);
      item->SetTag(folder ? kFolderTag : kFileTag);
      if (folder) item->SetAttribute(u"textcolor", u"#FF2B6CB0");
      list->Add(item);
    }
  }

  void Accept() {
    if (mode_ == PickerMode::Folder) {
      CControlUI* item = SelectedItem(u"list_entries");
      chosen_ = item && item->GetTag() == kFolderTag ? Join(folder_, EntryName(item)) : folder_;
      Close(1);
      return;
    }
    CControlUI* nameEdit = FindControl(u"edit_name");
    std::u16string path;
    std::u16string refusal = TypedPath(nameEdit ? nameEdit->GetText() : std::u16string(), &path);
    if (!refusal.empty()) {
      SetText(u"picker_message", refusal);
      return;
    }
    auto q = std::make_shared<Question>();
    q->kind = Question::Kind::Accept;
    q->path = path;
    Ask(std::move(q));
  }

  // What a typed path turned out to be: a folder is entered, a file chosen when it may be.
  void Decide(Question& q) {
    if (!q.folderExists) {
      SetText(u"picker_message", u"找不到文件夹: " + q.folder);
      return;
    }
    if (q.exists && (q.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      SetText(u"picker_message", u"");
      SetText(u"edit_name", u"");
      ShowFolder(q.path, std::move(q.entries));
      return;
    }
    if (mode_ == PickerMode::Open && !q.exists) {
      SetText(u"picker_message", u"找不到文件: " + q.path);
      return;
    }
    chosen_ = q.path;
    Close(1);
  }

  // The path a typed name stands for: a name in the folder shown, a path below it, or a full path
  // ("D:\images\a.gho"); with "/" taken as "\". An empty result and the reason when refused.
  std::u16string TypedPath(std::u16string typed, std::u16string* path) {
    for (char16_t& c : typed) {
      if (c == u'/') c = u'\\';
    }
    while (!typed.empty() && typed.back() == u' ') typed.pop_back();
    if (typed.empty()) return u"请输入文件名";
    bool full = typed.size() >= 3 &&
                ((typed[0] >= u'A' && typed[0] <= u'Z') || (typed[0] >= u'a' && typed[0] <= u'z')) &&
                typed[1] == u':' && typed[2] == u'\\';
    if (typed[0] == u'\\' || (!full && typed.find(u':') != std::u16string::npos))
      return u"请输入文件名, 或以盘符开头的完整路径 (如 D:\\images\\a.gho)";
    if (typed.find_first_of(u"*?\"<>|", full ? 3 : 0) != std::u16string::npos ||
        typed.find(u':', full ? 2 : 0) != std::u16string::npos)
      return u"文件名不能包含下列字符: : * ? \" < > |";
    if (full) typed[0] = static_cast<char16_t>(std::toupper(static_cast<int>(typed[0])));
    *path = full ? typed : Join(folder_, typed);
    return u"";
  }

  PickerMode mode_;
  std::vector<PickerFilter> filters_;
  int filterIndex_;
  std::u16string start_;
  std::u16string folder_;
  std::vector<platform::FolderEntry> entries_;  // of folder_
  std::u16string chosen_;
  std::shared_ptr<Question> question_;  // the one whose answer is awaited
  bool sayingSilent_ = false;           // the message says that a folder does not answer
};

bool Run(PickerMode mode, WindowId owner, const std::vector<PickerFilter>& filters, int filterIndex,
         std::u16string* path) {
  // Start in the folder of the path given: the folder itself, or the folder of a file named in it
  // (which need not exist yet), whose name a save dialog offers again.
  FilePickerDialog dialog(mode, filters, filterIndex, *path);
  if (dialog.DoModal(owner) != 1 || dialog.Chosen().empty()) return false;
  *path = dialog.Chosen();
  return true;
}

}  // namespace

bool MatchesPatterns(const std::u16string& name, const std::u16string& patterns) {
  std::string lowerName = LowerUtf8(name);
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(u';', start);
    if (end == std::u16string::npos) end = patterns.size();
    std::u16string one = patterns.substr(start, end - start);
    // "*.*" matches every name, with or without a dot, as the system's dialogs do.
    if (one == u"*.*" || one == u"*") return true;
    if (!one.empty() && WildcardMatch(LowerUtf8(one).c_str(), lowerName.c_str()) == 1) return true;
    start = end + 1;
  }
  return false;
}

bool PickFolder(WindowId owner, std::u16string* path) { return Run(PickerMode::Folder, owner, {}, 1, path); }

bool PickOpenFile(WindowId owner, const std::vector<PickerFilter>& filters, int filterIndex, std::u16string* path) {
  return Run(PickerMode::Open, owner, filters, filterIndex, path);
}

bool PickSaveFile(WindowId owner, const std::vector<PickerFilter>& filters, int filterIndex, std::u16string* path) {
  return Run(PickerMode::Save, owner, filters, filterIndex, path);
}
