/*
 * Reads the window ids from the root window's client list, then asks each window for its title,
 * all over one display connection that lasts for the call.
 */
#include "platform/webrtc/gst/x11_windows.h"

#include <QByteArray>
#include <QString>

// Xlib last: its macros (None, Bool, Status) would break the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brindamel::webrtc::gst {
namespace {

// The property as bytes, or empty; `items` receives its item count.
QByteArray property(Display* display, Window window, Atom name, Atom type, unsigned long* items) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  *items = 0;
  // The length counts 32-bit units, so one read returns at most 65536 * 4 bytes, 256 KiB.
  if (XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &actualType, &format, &count,
                         &remaining, &data) != Success || !data) {
    return {};
  }
  // Xlib returns 32-bit items as C longs: where a long has 8 bytes, three window ids take 24
  // bytes, and the caller's cast to unsigned long relies on that.
  const int unit = format == 32 ? static_cast<int>(sizeof(long)) : format / 8;
  QByteArray result(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count) * unit);
  XFree(data);
  *items = count;
  return result;
}

}  // namespace

QList<DesktopSource> listX11Windows() {
  QList<DesktopSource> sources;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return sources;
  // True only looks an atom up; 0 means that nobody has created the name on this display.
  const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
  const Atom wmName = XInternAtom(display, "_NET_WM_NAME", True);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
  if (clientList != 0) {
    unsigned long count = 0;
    const QByteArray list = property(display, DefaultRootWindow(display), clientList, XA_WINDOW, &count);
    const auto* windows = reinterpret_cast<const unsigned long*>(list.constData());
    for (unsigned long i = 0; i < count; ++i) {
      unsigned long length = 0;
      QString title;
      if (wmName != 0 && utf8 != 0) {
        title = QString::fromUtf8(property(display, windows[i], wmName, utf8, &length));
      }
      if (title.isEmpty()) title = QString::fromLatin1(property(display, windows[i], XA_WM_NAME, XA_STRING, &length));
      if (title.trimmed().isEmpty()) continue;
      // openScreen() parses the number with base 0, so the 0x prefix must stay: window 42 becomes
      // window:0x2a.
      sources.append({QStringLiteral("window:0x%1").arg(windows[i], 0, 16), title, DesktopSourceKind::window});
    }
  }
  XCloseDisplay(display);
  return sources;
}

}  // namespace brindamel::webrtc::gst
