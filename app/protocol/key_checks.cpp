#include "protocol/key_checks.h"

#include <QByteArray>

#include <array>

namespace brindamel {

namespace {

// Little-endian encodings with the top bit of the last byte cleared, so that each entry covers
// both values of that bit. Ed25519: the y-coordinates of the points of order 1, 2, 4 and 8, with
// the non-canonical p and p+1 (y = 0 and 1 again). X25519: the u-coordinates of small order;
// 0, 1, p-1, p and p+1 are already in the Ed25519 part.
constexpr std::array<std::string_view, 9> kSmallOrderEncodings = {
    // Ed25519
    "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0 (order 4)
    "0100000000000000000000000000000000000000000000000000000000000000",  // y = 1 (identity)
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p-1 (order 2)
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p = 0
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p+1 = 1
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    // X25519 (0, 1, p-1, p and p+1 are shared with the list above)
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
};

bool isHexDigit(QChar c, bool lowercaseOnly) {
  if (c >= u'0' && c <= u'9') return true;
  if (c >= u'a' && c <= u'f') return true;
  return !lowercaseOnly && c >= u'A' && c <= u'F';
}

}  // namespace

bool isSmallOrderKey(const QString& hex) {
  if (hex.size() != 64) return false;
  for (const QChar c : hex) {
    if (!isHexDigit(c, /*lowercaseOnly=*/false)) return false;
  }
  QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
  // The Ed25519 sign bit and the bit X25519 ignores are the same top bit of the last byte.
  bytes[31] = char(static_cast<unsigned char>(bytes[31]) & 0x7f);
  const QByteArray masked = bytes.toHex();
  for (const std::string_view known : kSmallOrderEncodings) {
    if (masked == QByteArray(known.data(), qsizetype(known.size()))) return true;
  }
  return false;
}

bool isAcceptablePublicKey(const QString& hex) {
  if (hex.size() != 64) return false;
  for (const QChar c : hex) {
    if (!isHexDigit(c, /*lowercaseOnly=*/true)) return false;
  }
  return !isSmallOrderKey(hex);
}

}  // namespace brindamel
