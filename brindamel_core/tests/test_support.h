// Helpers for tests that call the C interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "brindamel_core.h"

namespace brindamel::test {

// Takes ownership of a library result: nullopt for NULL, else the text (the buffer is released
// with brindamel_free_string).
std::optional<std::string> take(char* result);

// Upper-cases every hex letter of a text.
std::string upper(std::string text);

}  // namespace brindamel::test
