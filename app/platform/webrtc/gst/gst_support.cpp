/*
 * Bridges GStreamer's callbacks and the Qt event loop, with helpers for making and removing
 * elements. A promise's reply is copied in its change callback, carried through a QFuture and
 * picked up by the waiting coroutine, which turns interruption or an error field into WebRtcError.
 * Work posted from other threads goes through a mutex shared with detaching, so the target is
 * cleared only between posts.
 */
#include "platform/webrtc/gst/gst_support.h"

#include "platform/webrtc/webrtc_types.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

namespace brindamel::webrtc::gst {
namespace {

using ReplyPromise = QPromise<StructurePtr>;

void onPromiseChanged(GstPromise* promise, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<ReplyPromise>*>(data);
  StructurePtr copy;
  // Any other outcome leaves the copy null, which the waiting side reports as an interruption; a
  // reply without a structure becomes an empty one, so it still counts as success.
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* s = gst_promise_get_reply(promise)) {
      copy = StructurePtr(gst_structure_copy(s), StructureFree{});
    } else {
      copy = StructurePtr(gst_structure_new_empty("reply"), StructureFree{});
    }
  }
  (*reply)->addResult(copy);
  (*reply)->finish();
}

// Runs when the promise is freed, answered or not, and drops the callback's share of the QPromise.
void freeReply(gpointer data) { delete static_cast<std::shared_ptr<ReplyPromise>*>(data); }

}  // namespace

QCoro::Task<StructurePtr> awaitPromise(std::function<void(GstPromise*)> start) {
  auto reply = std::make_shared<ReplyPromise>();
  QFuture<StructurePtr> future = reply->future();
  reply->start();
  {
    const PromisePtr promise(gst_promise_new_with_change_func(
        onPromiseChanged, new std::shared_ptr<ReplyPromise>(reply), freeReply));
    // The promise alone holds the reply from here: one freed unanswered drops it, which cancels
    // the future instead of leaving this wait open for ever.
    reply.reset();
    start(promise.get());
  }
  // Awaited without its value: a cancelled future holds no result to read.
  co_await QFuture<void>(future);
  if (future.isCanceled() || future.resultCount() == 0) throw WebRtcError(QStringLiteral("operação interrompida"));
  StructurePtr result = future.result();
  if (!result) throw WebRtcError(QStringLiteral("operação interrompida"));
  if (gst_structure_has_field(result.get(), "error")) {
    GError* raw = nullptr;
    // Yields a copy of the error, owned here; if the field holds another type, raw stays null and
    // the generic text is used.
    gst_structure_get(result.get(), "error", G_TYPE_ERROR, &raw, nullptr);
    const ErrorPtr error(raw);
    throw WebRtcError(lastErrorText(error.get()));
  }
  co_return result;
}

void UiPoster::post(std::function<void()> fn) {
  const std::lock_guard lock(_mutex);
  // Queued even on the target's own thread, so fn never runs under the lock.
  if (_target) QMetaObject::invokeMethod(_target, std::move(fn), Qt::QueuedConnection);
}

void UiPoster::detach() {
  const std::lock_guard lock(_mutex);
  _target = nullptr;
}

CapsPtr capsFrom(const char* text) {
  CapsPtr caps(gst_caps_from_string(text));
  if (!caps) throw WebRtcError(QStringLiteral("caps inválidas: %1").arg(QString::fromUtf8(text)));
  return caps;
}

GstElement* makeElement(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (!element) throw WebRtcError(QStringLiteral("elemento do GStreamer ausente: %1").arg(QLatin1String(factory)));
  return element;
}

void removeElements(GstBin* bin, std::initializer_list<GstElement*> elements) {
  for (GstElement* e : elements) {
    if (!e) continue;
    // Locked first, so a state change of the bin cannot restart the element between NULL and its
    // removal.
    gst_element_set_locked_state(e, TRUE);
    gst_element_set_state(e, GST_STATE_NULL);
    gst_bin_remove(bin, e);
  }
}

QString lastErrorText(GError* error) {
  return error && error->message ? QString::fromUtf8(error->message) : QStringLiteral("erro desconhecido");
}

}  // namespace brindamel::webrtc::gst
