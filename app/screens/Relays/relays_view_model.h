// RelaysViewModel: this device's relays as the relay page shows them (state, what each relay
// says about itself, grace periods, menus) and every change to the list, each validated and
// applied through the account's service.
#pragma once

#include "network/mailbox_records.h"
#include "protocol/relay_ref.h"
#include "screens/Home/keyed_list_model.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class BrindamelService;

struct RelayCardRow {
  QString key;  // the relay's address
  QVariantMap card;
  bool operator==(const RelayCardRow&) const = default;
};

// The relay cards, one per address, changed in place: an open card menu stays open while the
// account notifies.
class RelayCardListModel : public KeyedListModel<RelayCardRow> {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Roles { CardRole = Qt::UserRole + 1 };
  using KeyedListModel::KeyedListModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return {{CardRole, "card"}}; }
  void replace(QList<RelayCardRow> rows) { applyRows(std::move(rows)); }
};

class RelaysViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(brindamel::RelayCardListModel* cardList READ cardList CONSTANT)
  Q_PROPERTY(bool mailboxEnabled READ mailboxEnabled NOTIFY changed)
  Q_PROPERTY(bool showUseDefault READ showUseDefault NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit RelaysViewModel(QObject* parent = nullptr);
  void setService(BrindamelService* service);

  QVariantList cards() const { return _cards; }
  RelayCardListModel* cardList() { return &_cardList; }
  bool mailboxEnabled() const { return _mailboxEnabled; }
  bool showUseDefault() const { return _showUseDefault; }
  bool busy() const { return _busy; }
  bool infoLoading(const QString& address) const { return _loading.contains(address); }

  // The add dialog's own check of the address: its error text, or empty when it normalises.
  Q_INVOKABLE static QString addressError(const QString& text);
  Q_INVOKABLE static QString removeMessage(const QString& address);
  // "copy", "keep", "primary" or "remove" (the page has asked first) on the relay at `address`;
  // nothing when it has left the list meanwhile.
  Q_INVOKABLE void act(const QString& address, const QString& action);
  Q_INVOKABLE void useDefault();
  // Validates the relay and adds it; when three others would be too many, asks through
  // limitQuestion and waits for answerLimit.
  Q_INVOKABLE void addRelay(const QString& url, const QString& token, bool primary);
  Q_INVOKABLE void answerLimit(bool yes) { emit limitAnswered(yes); }
  Q_INVOKABLE void copyGuide();
  // Asks each listed relay not yet asked for its description, all at once.
  Q_INVOKABLE void loadInfo();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void changed();
  void notice(const QString& text, bool failure);
  void limitQuestion(const QString& text);
  void limitAnswered(bool yes);
  // An add or apply ended (tests wait for it).
  void settled();

 private:
  void _refresh();
  void _snack(const QString& text, bool failure);
  void _setBusy(bool busy);
  static QCoro::Task<bool> _apply(QPointer<RelaysViewModel> self, QList<RelayRef> relays, QStringList graceFor,
                                  bool alreadyBusy);
  static QCoro::Task<void> _add(QPointer<RelaysViewModel> self, QString url, QString token, bool primary);
  static QCoro::Task<void> _fetch(QPointer<RelaysViewModel> self, QString address);
  void _start(QCoro::Task<void> task);

  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  QMap<QString, std::optional<RelayInfo>> _info;
  QSet<QString> _loading;
  bool _busy = false;
  QList<RelayRef> _relays;
  QVariantList _cards;
  RelayCardListModel _cardList;
  bool _mailboxEnabled = true;
  bool _showUseDefault = false;
};

}  // namespace brindamel
