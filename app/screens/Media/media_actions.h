// What the media views share besides their pictures: the account they read as a ChatSource, the
// save dialogs, and notices that reach the window even when the view that asked is gone.
#pragma once

#include "screens/Media/media_saving.h"
#include "screens/Chat/chat_source.h"

#include <QObject>

#include <functional>
#include <memory>

namespace brindamel {

// QML hands the account over as a plain object; anything else reads as none.
inline ChatSource* asChatSource(QObject* object) { return qobject_cast<ChatSource*>(object); }

// The desktop's save dialog over the window that shows `context`, unless a test set its own.
std::shared_ptr<FileDialogs> mediaFileDialogs(QObject* context);
void setMediaFileDialogsForTesting(FileDialogs* dialogs);

// A short notice at the bottom of the window (4 s; red when `failure`); a test may take them
// instead.
void showMediaNotice(const QString& text, bool failure);
using MediaNoticeSink = std::function<void(const QString& text, bool failure)>;
void setMediaNoticeSinkForTesting(MediaNoticeSink sink);

// Saves through the dialog and shows how it went; the dialog outlives `context` if need be.
QCoro::Task<MediaSaveOutcome> saveMediaWithNotice(QObject* context, QByteArray bytes, QString name,
                                                  QString fallback);

}  // namespace brindamel
