/*
 * Recognises ISO media files by their leading "ftyp" box, sorts major brands into still images and
 * audio, and blanks metadata boxes in a copy of the file. stripMp4Metadata checks the brand first,
 * then walk goes through the copy box by box, calling itself for containers. The walk edits types
 * and payloads but no size field, so it can step on by the sizes it reads.
 */
#include "utils/mp4_metadata.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace brindamel {
namespace {

constexpr int kDeepestLevel = 8;

using FourCc = std::array<char, 4>;

constexpr FourCc fourCc(const char (&name)[5]) { return {name[0], name[1], name[2], name[3]}; }

constexpr std::array kNeutralised = {fourCc("udta"), fourCc("meta"), fourCc("XMP_")};
constexpr std::array kContainers = {fourCc("moov"), fourCc("trak"), fourCc("mdia"), fourCc("minf"),
                                    fourCc("edts"), fourCc("dinf"), fourCc("stbl"), fourCc("moof"),
                                    fourCc("traf"), fourCc("mvex")};
constexpr FourCc kUuid = fourCc("uuid");
constexpr FourCc kFree = fourCc("free");
// The extended type under which XMP travels in ISO files.
constexpr unsigned char kXmpUuid[16] = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                        0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};

bool isOneOf(const FourCc& type, const auto& set) {
  return std::find(set.begin(), set.end(), type) != set.end();
}

bool brandIn(const QByteArray& brand, std::initializer_list<const char*> brands) {
  return brand.size() == 4 && std::any_of(brands.begin(), brands.end(), [&](const char* b) {
           return std::memcmp(brand.constData(), b, 4) == 0;
         });
}

void walk(unsigned char* data, quint64 start, quint64 end, int level) {
  // The top level is 0, so boxes nested up to eight containers down are still examined.
  if (level > kDeepestLevel) return;
  quint64 p = start;
  while (p + 8 <= end) {
    const quint32 sizeField = qFromBigEndian<quint32>(data + p);
    FourCc type;
    std::memcpy(type.data(), data + p + 4, 4);
    quint64 header = 8;
    quint64 size = sizeField;
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes; 0 means the
    // box runs to the end of its range.
    if (sizeField == 1) {
      if (p + 16 > end) return;
      header = 16;
      size = qFromBigEndian<quint64>(data + p + 8);
      if (size >= (quint64{1} << 63)) return;
    } else if (sizeField == 0) {
      size = end - p;
    }
    // A size below the header would stall or misplace the walk. Comparing with `end - p` avoids
    // the overflow that `p + size` could have.
    if (size < header || size > end - p) return;

    const bool xmpUuid = type == kUuid && size >= header + 16 &&
                         std::memcmp(data + p + header, kXmpUuid, sizeof kXmpUuid) == 0;
    // Tested before the containers, so a blanked box is never descended into.
    if (isOneOf(type, kNeutralised) || xmpUuid) {
      std::memcpy(data + p + 4, kFree.data(), 4);
      // The header stays: a 100-byte "udta" with an 8-byte header gets 92 bytes zeroed.
      std::memset(data + p + header, 0, size - header);
    } else if (isOneOf(type, kContainers)) {
      walk(data, p + header, p + size, level + 1);
    }
    p += size;
  }
}

}  // namespace

bool looksLikeMp4(const QByteArray& bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.constData() + 4, "ftyp", 4) == 0;
}

QByteArray isoMajorBrand(const QByteArray& bytes) {
  return looksLikeMp4(bytes) ? bytes.mid(8, 4) : QByteArray();
}

bool isIsoStillImageBrand(const QByteArray& majorBrand) {
  return brandIn(majorBrand, {"mif1", "mif2", "msf1", "miaf", "heic", "heix", "heim", "heis",
                              "hevc", "hevx", "hevm", "hevs", "avif", "avis", "avio", "jpeg",
                              "avci", "crx "});
}

bool isIsoAudioBrand(const QByteArray& majorBrand) {
  return brandIn(majorBrand, {"M4A ", "M4B ", "M4P ", "F4A ", "F4B "});
}

QByteArray stripMp4Metadata(const QByteArray& bytes) {
  if (!looksLikeMp4(bytes) || isIsoStillImageBrand(isoMajorBrand(bytes))) return bytes;
  try {
    // Built from pointer and length to force a deep copy, so the walk's writes cannot reach the
    // caller's array.
    QByteArray copy(bytes.constData(), bytes.size());
    walk(reinterpret_cast<unsigned char*>(copy.data()), 0, static_cast<quint64>(copy.size()),
         /*level=*/0);
    return copy;
  } catch (const std::bad_alloc&) {
    return bytes;
  }
}

}  // namespace brindamel
