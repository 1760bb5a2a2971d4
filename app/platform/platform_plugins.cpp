/*
 * Holds the one process-wide set of host services, made on first use.
 */
#include "platform/platform_plugins.h"

namespace brindamel {

PlatformPlugins& PlatformPlugins::current() {
  static PlatformPlugins plugins;
  return plugins;
}

}  // namespace brindamel
