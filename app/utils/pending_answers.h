// PendingAnswers: the questions an object asks its page (a dialog, a compose page) and the flows
// awaiting them. An answer resumes its flow from the event loop, never inside the page's own
// handler. When the owner goes with questions open, each ends unanswered once the owner is wholly
// gone (its QPointers already read null), so a flow that checks its QPointer after the await stops
// there and its frames are freed instead of waiting forever.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace brindamel {

template <typename Answer>
class PendingAnswers final {
  struct Question {
    std::optional<Answer> answer;
    bool ended = false;  // answered, or its owner went
    std::coroutine_handle<> waiter;
  };
  struct State {
    std::map<int, std::shared_ptr<Question>> open;
    int last = 0;
  };

 public:
  // Awaiting gives the answer, or none when the owner went first.
  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<Question> question) : _question(std::move(question)) {}
    bool await_ready() const noexcept { return _question->ended; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { _question->waiter = waiter; }
    std::optional<Answer> await_resume() { return std::move(_question->answer); }

   private:
    std::shared_ptr<Question> _question;
  };

  explicit PendingAnswers(QObject* owner) : _owner(owner) {
    // The state outlives the owner's members: the connection holds it until the owner is gone.
    QObject::connect(owner, &QObject::destroyed, [state = _state] {
      const std::map<int, std::shared_ptr<Question>> open = std::exchange(state->open, {});
      for (const auto& [id, question] : open) {
        question->answer.reset();
        question->ended = true;
        if (question->waiter) std::exchange(question->waiter, {}).resume();
      }
    });
  }
  PendingAnswers(const PendingAnswers&) = delete;
  PendingAnswers& operator=(const PendingAnswers&) = delete;

  // A new question's id; await wait(id) for its answer.
  int ask() {
    const int id = ++_state->last;
    _state->open.emplace(id, std::make_shared<Question>());
    return id;
  }
  Awaiter wait(int id) {
    const auto found = _state->open.find(id);
    if (found == _state->open.end()) {
      auto gone = std::make_shared<Question>();
      gone->ended = true;
      return Awaiter(std::move(gone));
    }
    const std::shared_ptr<Question> question = found->second;
    // Answered before its flow waited: read at once, without suspending.
    if (question->ended) _state->open.erase(found);
    return Awaiter(question);
  }
  // False for an unknown question or one already answered.
  bool answer(int id, Answer value) {
    const auto found = _state->open.find(id);
    if (found == _state->open.end() || found->second->ended) return false;
    const std::shared_ptr<Question> question = found->second;
    question->answer = std::move(value);
    question->ended = true;
    if (!question->waiter) return true;  // its flow reads it when it waits
    // Dropped with the owner, whose going then ends the question unanswered.
    QMetaObject::invokeMethod(
        _owner,
        [state = _state, id] {
          const auto open = state->open.find(id);
          if (open == state->open.end()) return;
          const std::shared_ptr<Question> waiting = open->second;
          state->open.erase(open);
          if (waiting->waiter) std::exchange(waiting->waiter, {}).resume();
        },
        Qt::QueuedConnection);
    return true;
  }

 private:
  QObject* _owner;
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace brindamel
