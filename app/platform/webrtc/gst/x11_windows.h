// The top-level windows of the X display that can be shared, from the window manager's list.
#pragma once

#include "platform/webrtc/media_devices.h"

#include <QList>

namespace brindamel::webrtc::gst {

// Windows with a title, in the window manager's order, as "window:0x..." sources. Empty without
// an X display or a window manager that keeps the list.
QList<DesktopSource> listX11Windows();

}  // namespace brindamel::webrtc::gst
