// Helpers of the UI tests: timers moved by hand, a small HTTP server on 127.0.0.1, and an
// engine with a window on the current platform.
#pragma once

#include "platform/timer_clock.h"

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <vector>

namespace brindamel::testing {

// Fires timers only when advance() passes their time.
class ManualClock final : public TimerClock {
 public:
  void after(int ms, QObject* context, std::function<void()> action) override {
    _timers.push_back({_now + ms, 0, context, std::move(action)});
  }
  void every(int ms, QObject* context, std::function<void()> action) override {
    _timers.push_back({_now + ms, ms, context, std::move(action)});
  }
  void advance(qint64 ms) {
    const qint64 end = _now + ms;
    for (;;) {
      Timer* next = nullptr;
      for (Timer& timer : _timers) {
        if (!timer.done && timer.due <= end && (!next || timer.due < next->due)) next = &timer;
      }
      if (!next) break;
      _now = next->due;
      if (next->period > 0) next->due += next->period; else next->done = true;
      if (next->context) {
        auto action = next->action;
        action();
      }
    }
    _now = end;
  }
  int pending() const {
    int count = 0;
    for (const Timer& timer : _timers) count += timer.done ? 0 : 1;
    return count;
  }

 private:
  struct Timer {
    qint64 due;
    int period;
    QPointer<QObject> context;
    std::function<void()> action;
    bool done = false;
  };
  qint64 _now = 0;
  std::vector<Timer> _timers;
};

// Answers every request with `status` and `body`, after `delayMs`; counts the requests. With
// `dribbleMs`, the body follows its header one byte at a time, one every `dribbleMs`.
class TestHttpServer final : public QObject {
 public:
  TestHttpServer() {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          _buffers[socket] += socket->readAll();
          if (!_buffers[socket].contains("\r\n\r\n")) return;
          ++requests;
          QPointer<QTcpSocket> alive(socket);
          QTimer::singleShot(delayMs, this, [this, alive] {
            if (!alive) return;
            const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + QByteArray::number(body.size()) +
                                    "\r\nConnection: close\r\n\r\n";
            if (dribbleMs <= 0) {
              alive->write(head + body);
              alive->disconnectFromHost();
              return;
            }
            alive->write(head);
            auto* drip = new QTimer(alive);
            connect(drip, &QTimer::timeout, alive, [alive, drip, rest = body]() mutable {
              alive->write(rest.left(1));
              rest.remove(0, 1);
              if (rest.isEmpty()) {
                drip->stop();
                alive->disconnectFromHost();
              }
            });
            drip->start(dribbleMs);
          });
        });
      }
    });
  }
  QString url(const QString& path = QStringLiteral("/latest/update-manifest.json")) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
  }

  int status = 200;
  QByteArray body = "{}";
  int delayMs = 0;
  int dribbleMs = 0;
  int requests = 0;

 private:
  QTcpServer _server;
  QHash<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace brindamel::testing
