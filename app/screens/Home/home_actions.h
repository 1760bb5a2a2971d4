// HomeActions: the account look-ups and changes that the home screen's rows, sheets and dialogs
// make, each answering with the texts the screen shows afterwards.
#pragma once

#include "screens/Home/home_source.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class HomeActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source MEMBER _source NOTIFY sourceChanged)

 public:
  explicit HomeActions(QObject* parent = nullptr) : QObject(parent) {}
  void setSource(HomeSource* source) { _source = source; emit sourceChanged(); }

  // The conversation's {"name"}, or an empty map.
  Q_INVOKABLE QVariantMap conversationName(const QString& key) const;
  Q_INVOKABLE bool hasConversation(const QString& key) const;
  // {"key", "name", "nickname", "profileName"}, or an empty map for a key that is no contact.
  Q_INVOKABLE QVariantMap contact(const QString& accountKey) const;
  // Every saved contact in the account's order: [{"key", "name", "avatar", "online"}].
  Q_INVOKABLE QVariantList contactList() const;
  // The name a call with this peer shows: its conversation's, else `fallback`.
  Q_INVOKABLE QString callName(const QString& accountKey, const QString& fallback) const;

  // The conversation with the contact, made when there is none; its key.
  Q_INVOKABLE QString openConversationWith(const QString& accountKey, const QString& name);
  // Saves the trimmed nickname (empty removes it); the confirmation text.
  Q_INVOKABLE QString saveNickname(const QString& accountKey, const QString& text);
  // Deletes the contacts; the confirmation text: one named contact, or the count.
  Q_INVOKABLE QString deleteContacts(const QStringList& accountKeys, bool single);
  // Creates the group; `groupOpened` names its conversation when there is one afterwards.
  Q_INVOKABLE void createGroup(const QString& name, const QStringList& members, const QString& image);
  // The clipboard's text, trimmed.
  Q_INVOKABLE static QString clipboardText();
  // A trimmed empty name is refused with this text; empty when the name is usable.
  Q_INVOKABLE static QString groupNameProblem(const QString& name);

 signals:
  void sourceChanged();
  void groupOpened(const QString& conversationKey);

 private:
  QPointer<HomeSource> _source;
};

}  // namespace brindamel
