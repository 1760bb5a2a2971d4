/*
 * Checks the image pipeline from the outside: decoded size and pixels, raw JPEG headers, and the
 * tags exiftool reports. Sources are painted in memory and passed through encoded() to the
 * pipeline calls. Results come back through decoded(), which turns a refusal into a null image, or
 * through readHeaders() and exifToolGroups(). The fixture tags one camera-like JPEG before the
 * first test, so the suite needs exiftool installed, and its tests share those bytes without
 * changing them.
 */
#include "utils/image_pipeline.h"

#include "media_test_support.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <map>
#include <random>

namespace brindamel {
namespace {

using image_pipeline::finalizeImageNow;
using image_pipeline::normalizeForEditingNow;
using image_pipeline::rotateClockwiseNow;
using testing::runTool;

// Writes to a memory buffer. A failed write is reported with EXPECT, since ASSERT can't be used in
// a function that returns a value, and the caller goes on with the bytes it got.
QByteArray encoded(const QImage& image, const char* format, int quality = 90) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return bytes;
}

// A landscape photo whose stored top-left corner is marked red, in Display P3.
QImage markedPhoto(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(60, 90, 140));
  QPainter painter(&image);
  // The mark spans a tenth of each side, 400 × 300 in a 4000 × 3000 picture, so the corner that is
  // red in a result tells how the picture was turned.
  painter.fillRect(0, 0, width / 10, height / 10, QColor(230, 20, 20));
  painter.end();
  image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
  return image;
}

// What a JPEG's headers say, read marker by marker up to the scan.
struct JpegHeaders {
  std::vector<int> markers;
  std::vector<QByteArray> appPrefixes;  // the first bytes of each APPn payload
  int sofMarker = 0;
  std::vector<int> sampling;  // one 0xHV byte per component
  std::map<int, int> largestQuantiser;  // table id -> largest entry
};

// Starts after the two-byte start marker. A segment is FF, a marker byte and a big-endian length
// that counts its own two bytes but not the marker, so one at offset 2 with length 16 is followed
// by the next at 20.
JpegHeaders readHeaders(const QByteArray& jpeg) {
  JpegHeaders h;
  const auto* d = reinterpret_cast<const unsigned char*>(jpeg.constData());
  qsizetype p = 2;
  EXPECT_TRUE(jpeg.startsWith("\xFF\xD8"));
  while (p + 4 <= jpeg.size() && d[p] == 0xFF) {
    const int marker = d[p + 1];
    const int length = qFromBigEndian<quint16>(d + p + 2);
    const unsigned char* body = d + p + 4;
    h.markers.push_back(marker);
    // The payload is length - 2 bytes, and 14 of them are enough to recognise "ICC_PROFILE", which
    // has 11 characters.
    if (marker >= 0xE0 && marker <= 0xEF) h.appPrefixes.push_back(QByteArray(reinterpret_cast<const char*>(body), std::min(length - 2, 14)));
    if (marker == 0xDB) {
      // One segment may hold several tables, each an id byte and 64 one-byte entries. A length of
      // 132 leaves 130 bytes, so q takes 0 and 65 and two tables are recorded.
      for (int q = 0; q + 65 <= length - 2; q += 65) {
        h.largestQuantiser[body[q] & 0x0F] = *std::max_element(body + q + 1, body + q + 65);
      }
    }
    if (marker >= 0xC0 && marker <= 0xC2) {
      h.sofMarker = marker;
      // The component count follows precision, height and width. Each component then has three
      // bytes, id, sampling and table, which puts the second one's sampling at body[10].
      for (int c = 0; c < body[5]; ++c) h.sampling.push_back(body[6 + 3 * c + 1]);
    }
    // Compressed data follows the scan header without segment lengths, so the walk has to end
    // here.
    if (marker == 0xDA) break;
    p += 2 + length;
  }
  return h;
}

// A null image has size 0 × 0, so a missing result fails the caller's size check instead of
// dereferencing an empty optional.
QImage decoded(const std::optional<QByteArray>& jpeg) {
  return jpeg ? QImage::fromData(*jpeg) : QImage();
}

class ImagePipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new QTemporaryDir;
    ASSERT_TRUE(dir->isValid());
    // The camera's photo: 4000 × 3000 stored, shown portrait (orientation 6), with GPS, an
    // owner's name, XMP and an EXIF thumbnail, and a colour profile that Qt wrote.
    const QString path = dir->filePath(QStringLiteral("camera.jpg"));
    const QString thumb = dir->filePath(QStringLiteral("thumb.jpg"));
    {
      // Both files are flushed and closed when this block ends, which has to happen before
      // exiftool reads them below.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(encoded(markedPhoto(4000, 3000), "jpeg"));
      QFile small(thumb);
      ASSERT_TRUE(small.open(QIODevice::WriteOnly));
      small.write(encoded(markedPhoto(160, 120), "jpeg"));
    }
    // The # after Orientation makes exiftool take 6 as the raw value, not as a description, and <=
    // fills the thumbnail from the small file's contents.
    const auto run = runTool(QStringLiteral("exiftool"),
                             {QStringLiteral("-q"), QStringLiteral("-overwrite_original"),
                              QStringLiteral("-Orientation#=6"), QStringLiteral("-GPSLatitude=23.55"),
                              QStringLiteral("-GPSLatitudeRef=S"), QStringLiteral("-GPSLongitude=46.63"),
                              QStringLiteral("-GPSLongitudeRef=W"), QStringLiteral("-Artist=Fulano de Tal"),
                              QStringLiteral("-SerialNumber=SN123456"),
                              QStringLiteral("-XMP-dc:Creator=Fulano de Tal"),
                              QStringLiteral("-ThumbnailImage<=") + thumb, path});
    ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err.toStdString() : "exiftool missing");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    cameraJpeg = new QByteArray(file.readAll());
  }
  static void TearDownTestSuite() {
    delete cameraJpeg;
    delete dir;
  }

  // exiftool's view of a file: "Group:Tag" names.
  static QByteArray exifToolGroups(const QByteArray& bytes) {
    // Each call overwrites the same probe file, and closing it before the run makes sure that
    // exiftool sees all the bytes.
    const QString path = dir->filePath(QStringLiteral("probe.jpg"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    // -a keeps duplicate tags, -G0 prints the general group such as [EXIF], and -s prints tag
    // names instead of descriptions. The tests search for these strings.
    const auto run = runTool(QStringLiteral("exiftool"),
                             {QStringLiteral("-a"), QStringLiteral("-G0"), QStringLiteral("-s"), path});
    EXPECT_TRUE(run && run->exitCode == 0);
    return run ? run->out : QByteArray();
  }

  static inline QTemporaryDir* dir = nullptr;
  static inline QByteArray* cameraJpeg = nullptr;
};

TEST_F(ImagePipelineTest, Sizes) {
  const QByteArray landscape = encoded(markedPhoto(4000, 3000), "jpeg");
  const QByteArray portrait = encoded(markedPhoto(3000, 4000), "jpeg");
  const QByteArray square = encoded(markedPhoto(1000, 1000), "png");
  const QByteArray editable = *normalizeForEditingNow(landscape);
  // The longer side is fitted to the limit and the other follows: 2048 / 4000 = 0.512 and 3000 ×
  // 0.512 = 1536. A picture already within the limit isn't enlarged, so the 1000 square stays 1000
  // for a limit of 1600.
  const struct {
    const char* name;
    std::optional<QByteArray> result;
    QSize size;
  } cases[] = {
      {"4000x3000 for editing", editable, {2048, 1536}},
      {"3000x4000 for editing", normalizeForEditingNow(portrait), {1536, 2048}},
      {"edited photo for a chat", finalizeImageNow(editable, 1600, 80), {1600, 1200}},
      {"edited photo as avatar", finalizeImageNow(editable, 512, 82), {512, 384}},
      {"1000 square for a chat", finalizeImageNow(square, 1600, 80), {1000, 1000}},
      {"1000 square as avatar", finalizeImageNow(square, 512, 82), {512, 512}},
      {"1000 square for editing", normalizeForEditingNow(square), {1000, 1000}},
      {"rotated", rotateClockwiseNow(encoded(markedPhoto(300, 200), "png")), {200, 300}},
      {"camera photo, upright", normalizeForEditingNow(*cameraJpeg), {1536, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.result).size(), c.size);
  }
}

TEST_F(ImagePipelineTest, OperationsRunOnWorkers) {
  const QByteArray png = encoded(markedPhoto(1000, 1000), "png");
  auto chat = finalizeImage(png, ImagePurpose::chat);
  auto avatar = finalizeImage(png, ImagePurpose::avatar);
  auto editing = normalizeForEditing(png);
  auto turned = rotateClockwise(png);
  EXPECT_EQ(decoded(chat.result()).size(), QSize(1000, 1000));
  EXPECT_EQ(decoded(avatar.result()).size(), QSize(512, 512));
  EXPECT_EQ(decoded(editing.result()).size(), QSize(1000, 1000));
  EXPECT_EQ(decoded(turned.result()).size(), QSize(1000, 1000));
  EXPECT_FALSE(finalizeImage(QByteArray("%PDF-1.4"), ImagePurpose::chat).result().has_value());
}

TEST_F(ImagePipelineTest, BaselineFullChromaStandardTables) {
  const QByteArray editable = *normalizeForEditingNow(*cameraJpeg);
  // The largest entry of the standard luminance table is 121, and libjpeg scales it by (200 - 2 ×
  // quality) percent, rounding to the nearest. Quality 80 gives (121 × 40 + 50) / 100 = 48,
  // quality 82 gives 44 and quality 92 gives 19.
  const struct {
    const char* name;
    QByteArray jpeg;
    int largestLuminance;
  } cases[] = {{"chat, quality 80", *finalizeImageNow(editable, 1600, 80), 48},
               {"avatar, quality 82", *finalizeImageNow(editable, 512, 82), 44},
               {"editing, quality 92", editable, 19},
               {"rotated, quality 92", *rotateClockwiseNow(editable), 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegHeaders h = readHeaders(c.jpeg);
    EXPECT_EQ(h.sofMarker, 0xC0);
    // 0x11 is one sample in each direction per component, so chroma keeps full resolution; 4:2:0
    // would have 0x22 first.
    EXPECT_EQ(h.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
    EXPECT_EQ(h.largestQuantiser.count(0) ? h.largestQuantiser.at(0) : -1, c.largestLuminance);
    EXPECT_EQ(h.largestQuantiser.size(), 2u);
    for (int marker : h.markers) {
      // These segments carry EXIF or XMP, IPTC and comments, in that order.
      EXPECT_FALSE(marker == 0xE1 || marker == 0xED || marker == 0xFE) << "segment " << marker;
    }
    EXPECT_TRUE(std::any_of(h.appPrefixes.begin(), h.appPrefixes.end(),
                            [](const QByteArray& p) { return p.startsWith("ICC_PROFILE"); }));
  }
}

TEST_F(ImagePipelineTest, CameraPhotoLeavesUprightWithProfileAndNoMetadata) {
  // Makes sure that the input really has what the outputs must lack; otherwise the absence checks
  // below would prove nothing.
  const QByteArray before = exifToolGroups(*cameraJpeg);
  ASSERT_TRUE(before.contains("GPSLatitude") && before.contains("ThumbnailImage") &&
              before.contains("[XMP]") && before.contains("ICC_Profile"));

  const QByteArray editable = *normalizeForEditingNow(*cameraJpeg);
  const QImage upright = QImage::fromData(editable);
  ASSERT_EQ(upright.size(), QSize(1536, 2048));
  // Stored top-left turns to the top-right when the picture is turned upright.
  EXPECT_GT(qRed(upright.pixel(1536 - 50, 50)), 180);
  // Scaled by 0.512 and turned, the mark is about 154 wide and 205 high at the top right. The
  // other two probes fall on the background, whose red is 60, against 230 in the mark; the limits
  // 100 and 180 leave room for JPEG loss.
  EXPECT_LT(qRed(upright.pixel(50, 50)), 100);
  EXPECT_LT(qRed(upright.pixel(1536 - 50, 2048 - 50)), 100);
  EXPECT_TRUE(upright.colorSpace() == QColorSpace(QColorSpace::DisplayP3));

  // The third output is finalized straight from the camera's bytes, so dropping metadata can't
  // depend on normalizing first.
  for (const QByteArray& out : {editable, *finalizeImageNow(editable, 1600, 80),
                                *finalizeImageNow(*cameraJpeg, 512, 82), *rotateClockwiseNow(editable)}) {
    const QByteArray groups = exifToolGroups(out);
    EXPECT_TRUE(groups.contains("[ICC_Profile]")) << groups.toStdString();
    for (const char* absent : {"[EXIF]", "[XMP]", "[IPTC]", "GPS", "Thumbnail", "Orientation",
                               "Fulano", "SN123456", "[MakerNotes]"}) {
      EXPECT_FALSE(groups.contains(absent)) << absent << "\n" << groups.toStdString();
    }
  }
}

TEST_F(ImagePipelineTest, TransparencyLaidOnBackdropOnlyWhenPresent) {
  QImage rgba(64, 64, QImage::Format_ARGB32);
  rgba.fill(Qt::transparent);
  QPainter painter(&rgba);
  painter.fillRect(32, 0, 32, 64, QColor(200, 50, 50));
  painter.fillRect(0, 48, 32, 16, QColor(0, 0, 255, 128));
  painter.end();
  const QImage flat = decoded(finalizeImageNow(encoded(rgba, "png"), 1600, 80));
  ASSERT_EQ(flat.size(), QSize(64, 64));
  // JPEG is lossy, so colours are compared with a tolerance, at points well inside each painted
  // area.
  auto near = [](QRgb pixel, int r, int g, int b, int tolerance) {
    return std::abs(qRed(pixel) - r) <= tolerance && std::abs(qGreen(pixel) - g) <= tolerance &&
           std::abs(qBlue(pixel) - b) <= tolerance;
  };
  EXPECT_TRUE(near(flat.pixel(8, 8), 21, 21, 21, 3));
  EXPECT_TRUE(near(flat.pixel(48, 8), 200, 50, 50, 4));
  // Alpha 128 is about 0.502, so blue is 255 × 0.502 + 21 × 0.498 ≈ 138 and the other channels are
  // 21 × 0.498 ≈ 10.5.
  EXPECT_TRUE(near(flat.pixel(8, 56), 11, 11, 138, 4));  // half blue over the backdrop

  QImage rgb(64, 64, QImage::Format_RGB32);
  rgb.fill(Qt::black);
  const QImage kept = decoded(finalizeImageNow(encoded(rgb, "png"), 1600, 80));
  EXPECT_TRUE(near(kept.pixel(8, 8), 0, 0, 0, 3));
}

TEST_F(ImagePipelineTest, TransparentPixelsNeverShowTheirStoredColour) {
  // Fully transparent pixels that still hold red, as an eraser leaves them.
  QImage erased(32, 32, QImage::Format_ARGB32);
  erased.fill(qRgba(255, 0, 0, 0));
  const QByteArray png = encoded(erased, "png");
  // The PNG has to keep the hidden red, or the checks below would pass without testing anything.
  ASSERT_EQ(QImage::fromData(png).pixel(4, 4), qRgba(255, 0, 0, 0));
  const auto edited = normalizeForEditingNow(png);
  const auto turned = rotateClockwiseNow(png);
  ASSERT_TRUE(edited && turned);
  for (const QByteArray& jpeg : {*edited, *turned, *finalizeImageNow(*edited, 1600, 80)}) {
    const QRgb pixel = decoded(jpeg).pixel(4, 4);
    EXPECT_LE(std::abs(qRed(pixel) - 21), 3) << qRed(pixel);
    EXPECT_LE(std::abs(qGreen(pixel) - 21), 3);
  }
}

// A PNG whose header claims `width` × `height` RGBA pixels, followed by a token of data.
QByteArray pngClaiming(quint32 width, quint32 height) {
  auto chunk = [](const char* type, const QByteArray& data) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), out.data());
    // The length field counts only the data, while the CRC covers type and data: 13 and 17 bytes
    // for IHDR.
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()),
                                                     static_cast<uInt>(body.size()))),
                          crc.data());
    return out + body + crc;
  };
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(width, header.data());
  qToBigEndian<quint32>(height, header.data() + 4);
  header[8] = 8;  // bit depth
  header[9] = 6;  // RGBA
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
         chunk("IDAT", QByteArray::fromHex("789c030000000001")) + chunk("IEND", {});
}

// On Linux this is the peak in kilobytes; it never goes down during the process.
long maxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(ImagePipelineTest, NonImagesAndOversizedClaimsGiveNull) {
  std::mt19937 random(9);
  QByteArray noise(4096, '\0');
  // Setting the low bit makes every byte odd, so the noise can't begin like a JPEG (FF D8) or a
  // PNG (89 50). The fixed seed repeats the same bytes on each run.
  for (char& c : noise) c = static_cast<char>(random() | 0x01);
  const long before = maxResidentKilobytes();
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {{"pdf", QByteArray("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n")},
               {"noise", noise},
               {"empty", QByteArray()},
               {"40000 x 40000 png header", pngClaiming(40000, 40000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(normalizeForEditingNow(c.bytes).has_value());
    EXPECT_FALSE(rotateClockwiseNow(c.bytes).has_value());
    EXPECT_FALSE(finalizeImageNow(c.bytes, 1600, 80).has_value());
    EXPECT_TRUE(decodeImageBounded(c.bytes, 0).isNull());
  }
  // Pixels for the claimed 40000 × 40000 would take 6.4 GB at four bytes each, so the peak shows
  // whether memory was filled on the header's word.
  EXPECT_LT(maxResidentKilobytes() - before, 64 * 1024);
}

TEST_F(ImagePipelineTest, LargePhotosOpenAtTheSizeTheyAreFittedTo) {
  // 48 MP would need 192 MB at full size, over the image reader's allocation limit.
  QImage big(8000, 6000, QImage::Format_Grayscale8);
  big.fill(128);
  const QByteArray jpeg = *image_pipeline::encodeJpeg(big, 50);
  // The same bytes give null without a bound but open with one: 8000 × 6000 fitted to 512 is 512 ×
  // 384.
  EXPECT_TRUE(decodeImageBounded(jpeg, 0).isNull());
  EXPECT_EQ(decodeImageBounded(jpeg, 512).size(), QSize(512, 384));
  EXPECT_EQ(decoded(normalizeForEditingNow(jpeg)).size(), QSize(2048, 1536));
  EXPECT_EQ(decoded(finalizeImageNow(jpeg, 1600, 80)).size(), QSize(1600, 1200));
}

}  // namespace
}  // namespace brindamel
