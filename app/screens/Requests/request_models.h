// MessageRequestsModel and BlockedAccountsModel: the strangers waiting as message requests and
// the blocked accounts, as lists that follow the account's service.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class BrindamelService;

// What the three request views share: the service they follow.
class ServiceListModel : public QAbstractListModel, public QQmlParserStatus {
  Q_OBJECT
  QML_ANONYMOUS
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;
  void setService(BrindamelService* service);
  virtual int count() const = 0;
  void classBegin() override {}
  void componentComplete() override;

 signals:
  void countChanged();

 protected:
  virtual void refresh() = 0;
  QPointer<BrindamelService> _service;

 private:
  QMetaObject::Connection _serviceConnection;
};

class MessageRequestsModel : public ServiceListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString entrySubtitle READ entrySubtitle NOTIFY countChanged)

 public:
  struct Row {
    QString key;
    QString name;
    QString countText;
    QString timeText;
  };
  enum Roles { KeyRole = Qt::UserRole + 1, NameRole, CountTextRole, TimeTextRole };

  using ServiceListModel::ServiceListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const override { return int(_rows.size()); }
  const QList<Row>& rows() const { return _rows; }
  // The entry row's second line.
  QString entrySubtitle() const;

 protected:
  void refresh() override;

 private:
  QList<Row> _rows;
};

class BlockedAccountsModel : public ServiceListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  struct Row {
    QString account;
    QString name;
  };
  enum Roles { AccountRole = Qt::UserRole + 1, NameRole };

  using ServiceListModel::ServiceListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const override { return int(_rows.size()); }
  const QList<Row>& rows() const { return _rows; }

  Q_INVOKABLE void unblock(const QString& account);

 protected:
  void refresh() override;

 private:
  QList<Row> _rows;
};

}  // namespace brindamel
