#include "screens/Media/shared_content_links.h"

#include "platform/platform_plugins.h"

namespace brindamel::shared_content {

bool openInBrowser(const QUrl& url) {
  UrlLauncher* launcher = PlatformPlugins::current().urlLauncher;
  return launcher && launcher->launch(url);
}

}  // namespace brindamel::shared_content
