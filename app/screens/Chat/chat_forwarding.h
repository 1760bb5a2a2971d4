// ChatForwarding: the forward action of the selection bar: the targets sheet (saved messages,
// groups, contacts, with their headings) and the sends to the chosen target, uploading large
// local files first and passing on references of files not yet downloaded.
#pragma once

#include "screens/Chat/chat_view_model.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace brindamel {

// One row of the targets sheet.
struct ForwardTarget {
  std::optional<QString> avatar;  // base64 image
  QString id;                     // "saved_messages", "group_" + group id, or an account key
  bool isGroup = false;
  QString name;

  bool isSaved() const;
};

class ChatForwarding : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::ChatViewModel* chat READ chat WRITE setChat NOTIFY chatChanged)
  // The sheet's rows: {id, name, avatar, isGroup, saved, heading}; heading is the upper-case
  // section title shown above the row, or empty.
  Q_PROPERTY(QVariantList targets READ targetRows NOTIFY targetsChanged)

 public:
  static constexpr qint64 kInlineBytes = 614400;
  static constexpr int kNoticeMs = 1600;

  using NoticeSink = std::function<void(const QString& text, int durationMs)>;

  explicit ChatForwarding(QObject* parent = nullptr);

  ChatViewModel* chat() const { return _chat.data(); }
  void setChat(ChatViewModel* chat);
  QVariantList targetRows() const;

  // Reads the selection and the account's targets for the sheet; false when nothing selected
  // can be forwarded (the sheet then stays closed).
  Q_INVOKABLE bool prepare();
  // The sheet closed with a target: forwards the selection to it.
  Q_INVOKABLE void forwardTo(const QString& targetId);

  const std::vector<ForwardTarget>& targets() const { return _targets; }
  // The heading above row `index`, or empty.
  QString headingAt(std::size_t index) const;
  // Forwards the messages selected now to `target`; completes when every message was handed to
  // the account (the sends themselves are not awaited).
  QCoro::Task<void> forward(ForwardTarget target);

  void setNoticeSinkForTesting(NoticeSink sink) { _noticeSink = std::move(sink); }

 Q_SIGNALS:
  void chatChanged();
  void targetsChanged();

 private:
  // The selected messages that may be forwarded, oldest first.
  std::vector<Message> _forwardable() const;

  QPointer<ChatViewModel> _chat;
  std::vector<ForwardTarget> _targets;
  NoticeSink _noticeSink;
};

}  // namespace brindamel
