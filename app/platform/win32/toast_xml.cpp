#include "platform/win32/toast_xml.h"

namespace brindamel::win32 {

std::string escapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 has no place for the other control characters; the parser would refuse the toast.
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string toastXml(const std::string& title, const std::string& body, const std::string& launchArgument) {
  return "<toast launch=\"" + escapeXml(launchArgument) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + escapeXml(title) + "</text><text>" +
         escapeXml(body) + "</text></binding></visual></toast>";
}

}  // namespace brindamel::win32
