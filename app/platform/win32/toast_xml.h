// The XML of one Windows toast: title and body as text lines, the payload as the launch
// argument. Plain C++ (no toolkit) so that the Windows layer can use it as it is.
#pragma once

#include <string>

namespace brindamel::win32 {

// All three texts are UTF-8 and come from outside: each is escaped, so none can add markup,
// attributes or images to the toast. Characters XML does not allow are left out.
std::string toastXml(const std::string& title, const std::string& body, const std::string& launchArgument);

// The text with & < > " ' written as XML entities.
std::string escapeXml(const std::string& text);

}  // namespace brindamel::win32
