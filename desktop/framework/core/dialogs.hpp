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

struct SaveDialog {
  std::string file_name;                    // preset name
  std::optional<std::string> parent_window;  // window label to attach to
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `done` receives a file path or a file URL, or nothing when the user cancelled.
  virtual void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message(const MessageDialog& dialog, std::optional<std::string> parent_window,
                       std::function<void()> closed) = 0;
};

class ScriptedDialogs final : public Dialogs {
 public:
  // `post` queues work for the main thread, so answers arrive later as a person's would.
  explicit ScriptedDialogs(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  // The next save dialogs' answers in order; with none left a save dialog is cancelled.
  void push_save_answer(std::optional<std::string> answer);
  // When held, message boxes stay open until release_messages().
  void hold_messages(bool on);
  void release_messages();

  struct Shown {
    std::string kind;  // "save" or "message"
    std::string text;  // the preset file name, or the message
    std::string title;
    std::optional<std::string> parent_window;
  };
  std::vector<Shown> shown() const;
  std::vector<std::string> messages() const;

  void save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) override;
  void message(const MessageDialog& dialog, std::optional<std::string> parent_window,
               std::function<void()> closed) override;

 private:
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<Shown> shown_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace fw
