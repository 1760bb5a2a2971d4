/*
 * Supplies the media screens with a save dialog and short notices, both replaceable through
 * process-wide overrides set by tests. saveMediaWithNotice joins them: it picks the dialogs for
 * the context, awaits the save and then reports the outcome, staying silent after a cancel.
 */
#include "screens/Media/media_actions.h"

#include "widgets/snack_bars.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace brindamel {
namespace {

FileDialogs* dialogsOverride = nullptr;
MediaNoticeSink& noticeSink() {
  static MediaNoticeSink sink;
  return sink;
}

QWindow* windowOf(QObject* context) {
  // The walk starts at `context` itself, so the nearest ancestor that has a window wins; an item
  // not yet placed in a window is passed over for its parent.
  for (QObject* object = context; object; object = object->parent()) {
    if (auto* item = qobject_cast<QQuickItem*>(object); item && item->window()) return item->window();
    if (auto* window = qobject_cast<QWindow*>(object)) return window;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<FileDialogs> mediaFileDialogs(QObject* context) {
  // The override stays owned by whoever set it, hence the deleter that does nothing.
  if (dialogsOverride) return std::shared_ptr<FileDialogs>(dialogsOverride, [](FileDialogs*) {});
  return std::make_shared<QuickFileDialogs>(qmlEngine(context), windowOf(context));
}

void setMediaFileDialogsForTesting(FileDialogs* dialogs) { dialogsOverride = dialogs; }

void setMediaNoticeSinkForTesting(MediaNoticeSink sink) { noticeSink() = std::move(sink); }

void showMediaNotice(const QString& text, bool failure) {
  if (noticeSink()) {
    noticeSink()(text, failure);
    return;
  }
  SnackBars::instance().show(text, failure ? SnackBars::Failure : SnackBars::Neutral, SnackBars::kDefaultMs);
}

QCoro::Task<MediaSaveOutcome> saveMediaWithNotice(QObject* context, QByteArray bytes, QString name,
                                                  QString fallback) {
  // Held in the coroutine frame, so the dialogs survive the await; `context` is not touched after
  // this line.
  const std::shared_ptr<FileDialogs> dialogs = mediaFileDialogs(context);
  const MediaSaveOutcome outcome = co_await saveMediaToFile(*dialogs, std::move(bytes), std::move(name),
                                                            std::move(fallback));
  if (outcome.kind != MediaSaveOutcome::Kind::cancelled) {
    showMediaNotice(outcome.notice, outcome.kind == MediaSaveOutcome::Kind::failed);
  }
  co_return outcome;
}

}  // namespace brindamel
