// MP4 (ISO base media file) helpers for videos that leave the device: the user-data and
// metadata boxes are blanked in place, so the file keeps its length and every offset in it.
#pragma once

#include <QByteArray>

namespace brindamel {

// True when `bytes` holds at least 12 bytes and bytes 4…7 are "ftyp": the file starts with a
// file-type box. The brand is not looked at (see isIsoStillImageBrand, isIsoAudioBrand).
bool looksLikeMp4(const QByteArray& bytes);

// The major brand of a file that looksLikeMp4 (bytes 8…11), or an empty array otherwise.
QByteArray isoMajorBrand(const QByteArray& bytes);

// HEIF and AVIF still images and image sequences (mif1, msf1, heic, heix, avif, avis, ...).
bool isIsoStillImageBrand(const QByteArray& majorBrand);

// Audio-only ISO files (M4A, M4B, M4P, F4A, F4B).
bool isIsoAudioBrand(const QByteArray& majorBrand);

// A copy of `bytes` of the same length in which every "udta", "meta", "XMP_" box and XMP "uuid"
// box found at the top level or inside the walked containers (moov, trak, mdia, minf, edts, dinf,
// stbl, moof, traf, mvex; eight levels deep) is renamed "free" and its payload zeroed; sizes stay.
// Files that do not look like MP4, HEIF/AVIF images (whose picture description is a "meta" box),
// and any walk that fails come back as `bytes` itself, unchanged and uncopied. A malformed box
// ends the walk of its enclosing range only.
QByteArray stripMp4Metadata(const QByteArray& bytes);

}  // namespace brindamel
