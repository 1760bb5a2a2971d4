#include "widgets/dialog_runner.h"

#include <QCoro/QCoroSignal>
#include <QJSValue>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <memory>

namespace brindamel {

void DialogWatch::onAnswered(const QVariant& value) {
  if (finished) return;
  // QML hands script values over as QJSValue; callers want plain variants.
  answer = value.userType() == qMetaTypeId<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
}

void DialogWatch::onClosed() {
  if (finished) return;
  finished = true;
  emit done();
}

QCoro::Task<QVariant> DialogRunner::run(QQuickItem* context, QString file, QVariantMap properties) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  if (!engine || !context->window()) co_return QVariant();
  QQuickItem* host = context->window()->contentItem();
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Brindamel/Widgets/") + file));
  if (!component.isReady()) {
    qWarning("%s", qPrintable(component.errorString()));
    co_return QVariant();
  }
  properties.insert(QStringLiteral("parent"), QVariant::fromValue(host));
  QPointer<QObject> dialog = component.createWithInitialProperties(properties);
  if (!dialog) {
    qWarning("%s", qPrintable(component.errorString()));
    co_return QVariant();
  }
  dialog->setParent(host);
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);

  auto watch = std::make_unique<DialogWatch>();
  QObject::connect(dialog, SIGNAL(answered(QVariant)), watch.get(), SLOT(onAnswered(QVariant)));
  QObject::connect(dialog, SIGNAL(closed()), watch.get(), SLOT(onClosed()));
  QObject::connect(dialog, &QObject::destroyed, watch.get(), &DialogWatch::onClosed);
  // A context that goes (its screen closed, an account switch) takes its dialog with it.
  QPointer<QQuickItem> contextGuard(context);
  QObject::connect(context, &QObject::destroyed, watch.get(), [dialog] {
    if (dialog) QMetaObject::invokeMethod(dialog, "close");
  });
  QMetaObject::invokeMethod(dialog, "open");

  if (!watch->finished) co_await qCoro(watch.get(), &DialogWatch::done);
  if (dialog) dialog->deleteLater();
  if (!contextGuard) co_return QVariant();
  co_return watch->answer;
}

}  // namespace brindamel
