// A Windows program made only of the host's Qt-free Windows sources and its resources, so that
// the cross-build proves they compile and link. It prints its arguments and a sample toast.
#include "host_platform.h"
#include "platform/win32/toast_xml.h"

#include <cstdio>

int main(int argc, char** argv) {
  using namespace brindamel;
  host::attachConsole();
  host::initializeCom();
  for (const std::string& argument : host::collectArguments(argc, argv)) std::printf("%s\n", argument.c_str());
  std::printf("%s\n", win32::toastXml("Brindamel", "<teste>", "aviso").c_str());
  host::uninitializeCom();
  return 0;
}
