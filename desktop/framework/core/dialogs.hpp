#pragma once
// Native dialogs that answer later, on the main thread: the save-file chooser and a message
// box that reports when it is closed. ScriptedDialogs answers from a script instead of a
// person, for tests and unattended runs.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/menu.hpp"

namespace fw {

// Files a chooser offers: a name shown to the user and the extensions (without dots) it lists.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialog {
  std::string file_name;                    // preset name
  std::optional<std::string> parent_window;  // window label to attach to
  std::string title;                        // empty: the platform's
  std::optional<std::string> folder;        // where the chooser opens
  std::vector<FileFilter> filters;
  // Answer local file paths only (never a URL of another location).
  bool local_paths = false;
};

struct OpenDialog {
  std::optional<std::string> parent_window;
  std::string title;
  std::optional<std::string> folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;  // choose folders rather than files
};

// A message with two answers; `done` receives whether the first (Yes, OK) was chosen.
struct QuestionDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  enum class Buttons : uint8_t { YesNo, OkCancel } buttons = Buttons::YesNo;
  std::string ok_label;      // empty: the platform's
  std::string cancel_label;  // empty: the platform's
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `done` receives a file path or a file URL, or nothing when the user cancelled.
  virtual void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) = 0;
  // `done` receives the chosen local paths, or nothing when the user cancelled.
  virtual void open_files(const OpenDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void message(const MessageDialog& dialog, std::optional<std::string> parent_window,
                       std::function<void()> closed) = 0;
  virtual void ask(const QuestionDialog& dialog, std::optional<std::string> parent_window,
                   std::function<void(bool)> done) = 0;
};

class ScriptedDialogs final : public Dialogs {
 public:
  // `post` queues work for the main thread, so answers arrive later as a person's would.
  explicit ScriptedDialogs(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  // The next save dialogs' answers in order; with none left a save dialog is cancelled.
  void push_save_answer(std::optional<std::string> answer);
  // The same for open dialogs and for questions (with none left: cancelled, and "no").
  void push_open_answer(std::optional<std::vector<std::string>> answer);
  void push_question_answer(bool answer);
  // When held, message boxes stay open until release_messages().
  void hold_messages(bool on);
  void release_messages();

  struct Shown {
    std::string kind;  // "save", "open", "message" or "question"
    std::string text;  // the preset file name, or the message
    std::string title;
    std::optional<std::string> parent_window;
  };
  std::vector<Shown> shown() const;
  std::vector<std::string> messages() const;

  void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) override;
  void open_files(const OpenDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void message(const MessageDialog& dialog, std::optional<std::string> parent_window,
               std::function<void()> closed) override;
  void ask(const QuestionDialog& dialog, std::optional<std::string> parent_window, std::function<void(bool)> done) override;

 private:
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::deque<std::optional<std::vector<std::string>>> open_answers_;
  std::deque<bool> question_answers_;
  std::vector<Shown> shown_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace fw
