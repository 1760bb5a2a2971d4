// UTF-16 text of the Windows API as UTF-8.
#pragma once

#include <string>

namespace brindamel::win32 {

// Null gives ""; so does text that is not valid UTF-16 (an unpaired surrogate). At most 32767
// units are read.
std::string toUtf8(const wchar_t* text);

}  // namespace brindamel::win32
