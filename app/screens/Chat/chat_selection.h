// ChatSelection: the messages selected in a chat and what the selection bar offers for them:
// reply, edit, copy and delete (for me, or for everyone where allowed).
#pragma once

#include "models/message.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class ChatViewModel;

class ChatSelection final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by ChatViewModel")
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(QStringList selectedIds READ selectedIds NOTIFY changed)
  Q_PROPERTY(bool canReply READ canReply NOTIFY changed)
  Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
  Q_PROPERTY(bool canForward READ canForward NOTIFY changed)
  // The delete dialog's title, text and whether it offers "Apagar para todos".
  Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY changed)
  Q_PROPERTY(QString deleteText READ deleteText NOTIFY changed)
  Q_PROPERTY(bool canDeleteForEveryone READ canDeleteForEveryone NOTIFY changed)

 public:
  explicit ChatSelection(ChatViewModel& chat, QObject* parent = nullptr);

  int count() const { return static_cast<int>(_ids.size()); }
  QStringList selectedIds() const;
  bool canReply() const;
  bool canEdit() const;
  bool canCopy() const;
  bool canForward() const;
  QString deleteTitle() const;
  QString deleteText() const;
  bool canDeleteForEveryone() const;
  Q_INVOKABLE bool isSelected(const QString& messageId) const { return _ids.contains(messageId); }
  // The list was applied again: the selection keeps only messages it still shows.
  void messagesChanged();

  // Adds or removes a message; messages of the application ("system") are never selected.
  Q_INVOKABLE void toggle(const QString& messageId);
  Q_INVOKABLE void clear();
  Q_INVOKABLE void replyToSelected();
  Q_INVOKABLE void editSelected();
  // Copies the texts (one per line) to the clipboard and says how many; clears the selection.
  Q_INVOKABLE void copySelected();
  Q_INVOKABLE void deleteSelected(bool forEveryone);

  // The copy action's text and notice, without the clipboard; empty text when nothing copies.
  struct Copied {
    QString text;
    QString notice;
  };
  Copied takeCopy();

 Q_SIGNALS:
  void changed();

 private:
  // The selected messages still shown, oldest first.
  std::vector<Message> _selected() const;
  const Message* _single() const;
  bool _amAdmin() const;
  bool _removedFromGroup() const;

  ChatViewModel& _chat;
  // Only ids of messages the list shows: pruned whenever it changes.
  QSet<QString> _ids;
};

}  // namespace brindamel
