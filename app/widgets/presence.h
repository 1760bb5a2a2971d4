// Presence: whether the accounts the screens show are online, one answer per account for every
// screen of the running account.
//
// The service's own test of presence depends on the time (a recent packet, a recent answer of a
// relay) and goes stale without a notice, so screens that asked at different moments would
// disagree: the list reading "Online" while the chat header reads "Offline". Here the answers are
// kept per account key, read again all together on every change of the service and every two
// seconds, and `changed` tells every screen when one of them differs.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace brindamel {

class BrindamelService;

class Presence final : public QObject {
  Q_OBJECT

 public:
  // The one of `service`: made on first use, it goes with the service.
  static Presence& of(BrindamelService& service);

  // The same answer for every caller until `changed`; the own account is online.
  bool isOnline(const QString& accountKey);

  // Reads every kept answer again at once (the periodic reading does it on its own).
  void refresh();

 signals:
  void changed();

 private:
  explicit Presence(BrindamelService& service);

  BrindamelService& _service;
  QHash<QString, bool> _answers;
  QTimer _tick;
};

}  // namespace brindamel
