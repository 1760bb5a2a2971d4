// SharedContent: what one conversation has shared (photos and videos, files, audio and links),
// newest first, computed on demand from the messages the service holds. It lives with the
// records rather than in utils/ because it reads Message, and utils/ sits below models/.
#pragma once

#include "models/message.h"
#include "models/time_point.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace brindamel {

// A link found in the text of a message, trailing punctuation removed.
struct SharedLink {
  QString text;
  Message message;

  // `text` as an absolute address ("https://" put in front when it names no scheme), or none
  // when that does not parse strictly or has no host.
  std::optional<QUrl> uri() const;
  // The host of uri() (or the text itself without one), without a leading "www.".
  QString host() const;
};

struct SharedContent {
  QList<Message> media;      // images and videos
  QList<Message> documents;  // files other than videos
  QList<Message> audio;      // voice messages and other audio
  QList<SharedLink> links;

  bool isEmpty() const { return media.isEmpty() && documents.isEmpty() && audio.isEmpty() && links.isEmpty(); }

  // The messages in any order; view-once and expired disappearing messages are left out.
  static SharedContent of(const std::vector<Message>& messages, TimePoint now = nowTime());
  // The links of one text, in the order they appear.
  static QStringList linksIn(const QString& text);
};

}  // namespace brindamel
