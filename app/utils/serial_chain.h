// Keeps asynchronous writes in request order: each caller takes a turn, awaits the turn before
// it, and frees the next one when its own turn object goes away, whatever happened meanwhile.
#pragma once

#include <QFuture>
#include <QPromise>

#include <memory>
#include <utility>

namespace brindamel {

class SerialChain {
public:
  class Turn {
  public:
    Turn(QFuture<void> previous, std::unique_ptr<QPromise<void>> done)
        : _previous(std::move(previous)), _done(std::move(done)) {}
    Turn(Turn&&) = default;
    Turn& operator=(Turn&&) = default;
    ~Turn() {
      if (_done) _done->finish();
    }
    // The turn before this one; await it unless it is already over.
    const QFuture<void>& previous() const { return _previous; }

  private:
    QFuture<void> _previous;
    std::unique_ptr<QPromise<void>> _done;
  };

  Turn take() {
    auto done = std::make_unique<QPromise<void>>();
    done->start();
    QFuture<void> previous = std::exchange(_tail, done->future());
    return Turn(std::move(previous), std::move(done));
  }

private:
  QFuture<void> _tail;
};

}  // namespace brindamel
