// Opening a shared link in the user's browser.
#pragma once

#include <QUrl>

namespace brindamel::shared_content {

// Hands `url` to the desktop's browser; false when the desktop offers none or none started.
bool openInBrowser(const QUrl& url);

}  // namespace brindamel::shared_content
