#include "screens/Media/camera_in_app_screen.h"

#include "widgets/live_routes.h"

#include <QCoro/QCoroSignal>
#include <QJSEngine>
#include <QJSValue>
#include <QPointer>
#include <QQmlEngine>

#include <stdexcept>

namespace brindamel {

QQuickItem* CameraInAppScreen::navigatorFor(QQuickItem* context) {
  for (QQuickItem* item = context; item != nullptr; item = item->parentItem()) {
    if (item->inherits("QQuickStackView")) return item;
  }
  return AppNavigatorKey::instance().navigator();
}

QCoro::Task<std::optional<CameraCapturedMedia>> CameraInAppScreen::open(QQuickItem* context,
                                                                        QString initialCaption) {
  QQuickItem* const navigator = navigatorFor(context);
  QJSEngine* const engine = navigator ? qjsEngine(navigator) : nullptr;
  if (!engine) throw std::runtime_error("a câmera não pôde ser aberta");
  // StackView's push takes JavaScript arguments, so it is called through the engine.
  QJSValue view = engine->toScriptValue(navigator);
  QJSValue properties = engine->newObject();
  properties.setProperty(QStringLiteral("initialCaption"), initialCaption);
  const QJSValue pushed = view.property(QStringLiteral("push"))
                              .callWithInstance(view, {QJSValue(QString::fromLatin1(kPageUrl)), properties});
  QPointer<QQuickItem> page = qobject_cast<QQuickItem*>(pushed.toQObject());
  QPointer<CameraViewModel> camera =
      page ? page->property("camera").value<CameraViewModel*>() : nullptr;
  if (!page || !camera) throw std::runtime_error("a câmera não pôde ser aberta");

  // The page answers through its camera; a page destroyed without answering gives nothing.
  std::optional<CameraCapturedMedia> captured;
  PageWatch watch;
  QObject::connect(camera, &CameraViewModel::finished, &watch, [&captured, &watch](const QVariant& media) {
    if (media.canConvert<CameraCapturedMedia>() && media.isValid()) captured = media.value<CameraCapturedMedia>();
    Q_EMIT watch.closed();
  });
  QObject::connect(page, &QObject::destroyed, &watch, &PageWatch::closed);
  co_await qCoro(&watch, &PageWatch::closed);
  co_return captured;
}

}  // namespace brindamel
