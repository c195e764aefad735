/*
 * Plays back queued answers in place of native dialogs. A request is recorded in shown_ and takes
 * the front answer of its own queue, both under mutex_ so that concurrent requests cannot share an
 * answer, and the callback then goes through post_. Answers must be pushed before the dialog
 * opens, since a request finding an empty queue settles for cancel or "no" at once. Message boxes
 * take no answer but can be held back until released.
 */
#include "desktop/framework/core/dialogs.hpp"

namespace fw {

// An empty optional scripts a cancel and still uses up a turn: after pushing "a", nothing and "b",
// three save dialogs get "a", a cancel and "b".
void ScriptedDialogs::push_save_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedDialogs::push_open_answer(std::optional<std::vector<std::string>> answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

void ScriptedDialogs::push_question_answer(bool answer) {
  std::lock_guard lock(mutex_);
  question_answers_.push_back(answer);
}

// Turning the hold off affects later messages only; callbacks already held wait for
// release_messages().
void ScriptedDialogs::hold_messages(bool on) {
  std::lock_guard lock(mutex_);
  hold_ = on;
}

void ScriptedDialogs::release_messages() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole list under the lock lets the posting below run unlocked, and in the order
    // the boxes were shown.
    held.swap(held_);
    hold_ = false;
  }
  for (auto& closed : held) post_(std::move(closed));
}

std::vector<ScriptedDialogs::Shown> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::string> ScriptedDialogs::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : shown_) {
    if (s.kind == "message") out.push_back(s.text);
  }
  return out;
}

void ScriptedDialogs::save_file(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({"save", dialog.file_name, dialog.title, dialog.parent_window});
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  post_([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void ScriptedDialogs::open_files(const OpenDialog& dialog,
                                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    // The text stays empty because an open dialog has no preset file name.
    shown_.push_back({"open", {}, dialog.title, dialog.parent_window});
    if (!open_answers_.empty()) {
      answer = std::move(open_answers_.front());
      open_answers_.pop_front();
    }
  }
  post_([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void ScriptedDialogs::ask(const QuestionDialog& dialog, std::optional<std::string> parent_window,
                          std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back({"question", dialog.message, dialog.title, std::move(parent_window)});
    if (!question_answers_.empty()) {
      answer = question_answers_.front();
      question_answers_.pop_front();
    }
  }
  post_([done = std::move(done), answer] { done(answer); });
}

void ScriptedDialogs::message(const MessageDialog& dialog, std::optional<std::string> parent_window,
                              std::function<void()> closed) {
  // The lock covers the post_ call too, so post_ must queue the callback: run inline, a callback
  // that used this object would deadlock.
  std::lock_guard lock(mutex_);
  shown_.push_back({"message", dialog.message, dialog.title, std::move(parent_window)});
  if (hold_) {
    held_.push_back(std::move(closed));
    return;
  }
  post_(std::move(closed));
}

}  // namespace fw
