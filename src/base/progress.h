#pragma once
// The progress sink that a running job reports to: localised texts, text and percent, and its end.
// Workers call it on their own thread; after Finish the worker no longer touches it.

class Progress {
 public:
  // Text of a language-file id, or null.
  virtual const char16_t* GetText(unsigned id) = 0;
  // text may be null (the shown text stays).
  virtual void SetProgress(const char16_t* text, int percent) = 0;
  // 0 success, any other value failure.
  virtual void Finish(int result) = 0;
  virtual ~Progress() = default;
};
