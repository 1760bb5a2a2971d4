// ContactsModel: the contacts tab's two sections in one list: the accounts seen on the local
// network or by their packets that are not saved contacts ("peer" rows, in the account's order),
// then the saved contacts ("saved" rows). Both filter by the search query; this account's own
// key and the saved keys never appear as peers. It follows the account's change signal row by row.
#pragma once

#include "screens/Home/home_source.h"
#include "screens/Home/keyed_list_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

struct ContactRow {
  QString key;  // the account key
  QString section;  // "peer" or "saved"
  QString title;    // display name, or "Aparelho em " and the address
  QString subtitle;
  QString name;     // display name of a saved contact; the fallback name of a peer
  QString address;  // peers only
  QString avatar;   // base64, or empty
  bool online = false;

  bool operator==(const ContactRow&) const = default;
};

class ContactsModel : public KeyedListModel<ContactRow> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(int peerCount READ peerCount NOTIFY countsChanged)
  Q_PROPERTY(int savedCount READ savedCount NOTIFY countsChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1, SectionRole, TitleRole, SubtitleRole, NameRole, AddressRole, AvatarRole,
    OnlineRole,
  };

  explicit ContactsModel(QObject* parent = nullptr);

  static ContactRow savedRow(const Contact& contact, bool online);
  static ContactRow peerRow(const SeenPeer& peer, bool online);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  int peerCount() const { return _peerCount; }
  int savedCount() const { return _savedCount; }

  // The row of one account key as a map of its roles; empty when it is not listed.
  Q_INVOKABLE QVariantMap row(const QString& key) const;

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void refresh();

 signals:
  void sourceChanged();
  void queryChanged();
  void countsChanged();

 private:
  QPointer<HomeSource> _source;
  QMetaObject::Connection _connection;
  QString _query;
  int _peerCount = 0;
  int _savedCount = 0;
};

}  // namespace brindamel
