#include "screens/Home/contacts_model.h"

#include <QSet>

namespace brindamel {

ContactsModel::ContactsModel(QObject* parent) : KeyedListModel(parent) {}

ContactRow ContactsModel::savedRow(const Contact& contact, bool online) {
  ContactRow row;
  row.key = contact.x25519PubkeyHex;
  row.section = QStringLiteral("saved");
  row.name = contact.displayName();
  row.title = row.name;
  row.avatar = contact.avatarBase64.value_or(QString());
  row.online = online;
  const QString presence = online ? QStringLiteral("Online") : QStringLiteral("Offline");
  if (const std::optional<QString> secondary = contact.secondaryName()) {
    row.subtitle = QStringLiteral("~ ") + *secondary + QStringLiteral(" • ") + presence;
  } else {
    row.subtitle = row.key.left(12) + QStringLiteral("... • ") + presence;
  }
  return row;
}

ContactRow ContactsModel::peerRow(const SeenPeer& peer, bool online) {
  ContactRow row;
  row.key = peer.account;
  row.section = QStringLiteral("peer");
  row.address = peer.address;
  row.title = QStringLiteral("Aparelho em ") + peer.address;
  row.name = QStringLiteral("Dispositivo em ") + peer.address;
  row.online = online;
  row.subtitle = QStringLiteral("Chave: ") + peer.account.left(16) + QStringLiteral("... • ") +
                 (online ? QStringLiteral("Ativo") : QStringLiteral("Ocioso"));
  return row;
}

void ContactsModel::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_connection);
  _source = source;
  if (source) {
    _connection = connect(source, &HomeSource::changed, this, [this] {
      // Contacts and the accounts seen are all this list shows; messages never touch it.
      const ServiceChange& change = _source->lastChange();
      if (change.everything || change.contacts || change.settings || change.presence || !change.seen.isEmpty()) {
        refresh();
      }
    });
  }
  emit sourceChanged();
  refresh();
}

void ContactsModel::setQuery(const QString& query) {
  const QString normalized = query.trimmed().toLower();
  if (normalized == _query) return;
  _query = normalized;
  emit queryChanged();
  refresh();
}

void ContactsModel::refresh() {
  QList<ContactRow> peers;
  QList<ContactRow> saved;
  if (_source) {
    const QList<Contact> contacts = _source->contacts();
    QSet<QString> excluded{_source->ownKey()};
    for (const Contact& contact : contacts) excluded.insert(contact.x25519PubkeyHex);
    QSet<QString> listed;
    for (const SeenPeer& peer : _source->seenPeers()) {
      if (peer.account.isEmpty() || excluded.contains(peer.account) || listed.contains(peer.account)) continue;
      listed.insert(peer.account);
      if (!_query.isEmpty() && !peer.address.toLower().contains(_query) &&
          !peer.account.toLower().contains(_query)) {
        continue;
      }
      peers.append(peerRow(peer, _source->isOnline(peer.account)));
    }
    for (const Contact& contact : contacts) {
      if (!_query.isEmpty() && !contact.displayName().toLower().contains(_query) &&
          !contact.x25519PubkeyHex.toLower().contains(_query)) {
        continue;
      }
      saved.append(savedRow(contact, _source->isOnline(contact.x25519PubkeyHex)));
    }
  }
  const int peerCount = int(peers.size());
  const int savedCount = int(saved.size());
  applyRows(peers + saved);
  if (peerCount != _peerCount || savedCount != _savedCount) {
    _peerCount = peerCount;
    _savedCount = savedCount;
    emit countsChanged();
  }
}

QVariant ContactsModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const ContactRow& row = rows().at(index.row());
  switch (role) {
    case KeyRole: return row.key;
    case SectionRole: return row.section;
    case TitleRole:
    case Qt::DisplayRole: return row.title;
    case SubtitleRole: return row.subtitle;
    case NameRole: return row.name;
    case AddressRole: return row.address;
    case AvatarRole: return row.avatar;
    case OnlineRole: return row.online;
    default: return {};
  }
}

QVariantMap ContactsModel::row(const QString& key) const {
  for (const ContactRow& row : rows()) {
    if (row.key != key) continue;
    return {{"key", row.key},   {"section", row.section}, {"title", row.title},   {"subtitle", row.subtitle},
            {"name", row.name}, {"address", row.address}, {"avatar", row.avatar}, {"online", row.online}};
  }
  return {};
}

QHash<int, QByteArray> ContactsModel::roleNames() const {
  return {{KeyRole, "key"},   {SectionRole, "section"}, {TitleRole, "title"},   {SubtitleRole, "subtitle"},
          {NameRole, "name"}, {AddressRole, "address"}, {AvatarRole, "avatar"}, {OnlineRole, "online"}};
}

}  // namespace brindamel
