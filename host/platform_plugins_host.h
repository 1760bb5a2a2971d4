// The host's plug-ins, registered in the module's order: incoming links, file dialogs,
// protected storage, WebRTC, permissions, URL launching.
#pragma once

#include "platform/platform_plugins.h"

namespace brindamel::host {

// Fills the slots this desktop offers; the objects live for the process.
void registerPlatformPlugins(PlatformPlugins& plugins);

}  // namespace brindamel::host
