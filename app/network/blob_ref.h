// BlobRef: the reference to an encrypted blob on a relay, as it travels inside chat packets.
#pragma once

#include "core/errors.h"
#include "core/strict_json.h"

#include <QString>

#include <optional>

namespace brindamel {

struct BlobRef {
  static constexpr qint64 kPartBytes = 1048576;  // plaintext bytes of every part but the last
  static constexpr int kMaxParts = 64;

  QString u;       // the relay that holds the blob
  QString i;       // blob id, 64 lower-case hex
  int n = 1;       // parts, 1 to 64
  qint64 s = 0;    // bytes of all encrypted parts together
  qint64 p = 0;    // bytes of the plaintext file
  QString k;       // blob key, 64 lower-case hex
  QString h;       // SHA-256 of the plaintext file, 64 lower-case hex

  friend bool operator==(const BlobRef&, const BlobRef&) = default;

  // The number of parts of a file of `plaintextBytes` (one for an empty file).
  static qint64 partsFor(qint64 plaintextBytes);
  // The size of the sealed body of part `index` holding `sliceBytes` of the file: the 12-byte
  // nonce, the ciphertext of "<index>:<base64 of the slice>" and the 16-byte tag.
  static qint64 partBodyBytes(qint64 index, qint64 sliceBytes);
  // The sealed body of part `index` of this blob, as its "p" implies.
  qint64 partBodyBytes(int index) const;
  // Whether "n" and "s" are exactly what "p" implies. A peer could otherwise declare a small
  // file and make the receiver fetch up to 64 MiB for it.
  bool sizesAgree() const;

  // {"u", "i", "n", "s", "p", "k", "h"}, all always present.
  Json toJson() const;

  // The reference in `value`, or nullopt when it does not fit. References come from peers, so
  // the address goes through the same normalisation and scheme rules as a relay address (plain
  // http only to the local network) and is kept in that normalised form; sizes that do not
  // agree (see sizesAgree) refuse the reference.
  static std::optional<BlobRef> fromJson(const Json& value);
};

// A blob that cannot be stored; `message()` is for the user.
class BlobUnavailable : public BrindamelError {
public:
  using BrindamelError::BrindamelError;
};

}  // namespace brindamel
