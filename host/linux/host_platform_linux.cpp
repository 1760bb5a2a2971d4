// The desktop side of the host on Linux: no console or COM to set up; the title bar's variant
// (_GTK_THEME_VARIANT, read by the window manager) follows the desktop portal's colour scheme.
#include "host_platform.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace brindamel::host {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal nests the value in one or two variants depending on its version.
QVariant unwrap(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t result = reply->atom;
  std::free(reply);
  return result;
}

// 1 is "prefer dark"; "prefer light" and "no preference" give the light bar.
void applyScheme(std::uintptr_t window, const QVariant& scheme) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  bool ok = false;
  const uint value = scheme.toUInt(&ok);
  if (!ok) return;
  const QByteArray variant = value == 1 ? QByteArrayLiteral("dark") : QByteArrayLiteral("light");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window), atom(connection, "_GTK_THEME_VARIANT"),
                      atom(connection, "UTF8_STRING"), 8, std::uint32_t(variant.size()), variant.constData());
  xcb_flush(connection);
}

class PortalWatcher final : public QObject {
  Q_OBJECT

 public:
  explicit PortalWatcher(std::uintptr_t window) : QObject(qGuiApp), _window(window) {}

 public slots:
  void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns == kAppearance && key == kColorScheme) applyScheme(_window, unwrap(value.variant()));
  }

 private:
  std::uintptr_t _window;
};

}  // namespace

void attachConsole() {}
void initializeCom() {}
void uninitializeCom() {}
// An X window manager decides on its own whom to raise; there is nothing to hand over.
void allowForeground(std::int64_t) {}

void followTitleBarTheme(std::uintptr_t nativeWindow) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                     QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  // Short: a desktop without the portal must not hold up the window.
  QDBusMessage answer = bus.call(read, QDBus::Block, 1000);
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return;
  applyScheme(nativeWindow, unwrap(answer.arguments().constFirst()));
  auto* watcher = new PortalWatcher(nativeWindow);
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), watcher,
              SLOT(settingChanged(QString, QString, QDBusVariant)));
}

}  // namespace brindamel::host

#include "host_platform_linux.moc"
