// The plain parts of the Windows toast layer: text conversions between UTF-8 and UTF-16, the
// class id of the activator, the tag of a toast, the payload of an activation and the paths the
// layer writes. Portable C++ (no toolkit, no Windows headers) so that they are tested anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindamel::win32 {

// A COM class id, field by field as the platform lays it out.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10", with or without braces, in either case. Nothing for
// any other shape.
std::optional<Guid> parseGuid(std::string_view text);
// The registry's form: "{6F1D3C52-8B0E-4F7A-9C41-2E5A7D9B3F10}".
std::string formatGuid(const Guid& guid);

// Nothing for text that is not valid UTF-8 (overlong forms, surrogates, values past U+10FFFF).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Nothing for text with an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

// The tag that names a toast in the notification centre: the notification's id in decimal.
// Showing a toast under a tag and group that are already shown replaces that toast.
std::string toastTag(std::uint32_t id);
// All toasts of the program share one group, so that one can be removed by its tag alone.
inline constexpr std::string_view kToastGroup = "brindamel";

// What a tap hands to the activator: the application's user model id and the toast's launch
// argument, both as the platform gives them (null pointers arrive as empty text). The payload
// is the launch argument, as long as the activation names this application (ids compare
// without regard to ASCII case, as the platform does); nothing for another application's
// activation, an empty argument or text that is not valid UTF-16.
std::optional<std::string> activationPayload(std::u16string_view ourApplicationId,
                                             std::u16string_view activationApplicationId,
                                             std::u16string_view launchArgument);

// The Start-menu shortcut that carries the application's id and activator:
// "<programs folder>\<application name>.lnk". Characters a file name cannot hold become '_';
// nothing when the folder or the name is empty.
std::optional<std::u16string> shortcutPath(std::u16string_view programsFolder, std::u16string_view applicationName);

// The registry key, under the user's hive, that tells the platform which program serves the
// activator when none is running, and the command line it starts.
std::u16string localServerKey(const Guid& activator);
std::u16string localServerCommand(std::u16string_view programPath);

}  // namespace brindamel::win32
