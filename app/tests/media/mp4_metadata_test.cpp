/*
 * Checks that metadata boxes in an MP4 are blanked in place, with the file's length and everything
 * else unchanged. Small helpers build box trees byte by byte, and blanked() gives the expected
 * form of a removed box, so a case is just input against expected bytes. A second test covers
 * files that must be left alone and the brand checks. The last one makes a real clip with
 * GStreamer, tags it with exiftool, strips it, then reads its tags and decodes it again.
 */
#include "utils/mp4_metadata.h"

#include "media_test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>

namespace brindamel {
namespace {

using testing::runTool;

// The size field counts its own eight-byte header, so a payload of 7 bytes gives 15.
QByteArray box(const char* type, const QByteArray& payload) {
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(8 + payload.size()), out.data());
  return out + QByteArray(type, 4) + payload;
}

// A 32-bit size of 1 says that the real size is the 64-bit number after the type. The header is
// then 16 bytes, and a 12-byte payload gives a size of 28.
QByteArray box64(const char* type, const QByteArray& payload) {
  QByteArray out(16, '\0');
  qToBigEndian<quint32>(1, out.data());
  out.replace(4, 4, QByteArray(type, 4));
  qToBigEndian<quint64>(static_cast<quint64>(16 + payload.size()), out.data() + 8);
  return out + payload;
}

// A box with size field 0: it reaches to the end of whatever encloses it.
QByteArray boxToEnd(const char* type, const QByteArray& payload) {
  return QByteArray(4, '\0') + QByteArray(type, 4) + payload;
}

// What a neutralised box becomes: renamed "free", its header's size kept, the rest zero.
QByteArray blanked(const QByteArray& original, int header = 8) {
  // With a header of 8 the middle part is empty; with 16 it copies the 64-bit size. A 24-byte box
  // becomes 4 size bytes, "free" and 16 zeros, 24 again, so a reader still steps over it to the
  // same next box.
  return original.left(4) + "free" + original.mid(8, header - 8) + QByteArray(original.size() - header, '\0');
}

// The _qba literals keep their embedded zero bytes; a plain char pointer would end the array at
// the first one.
const QByteArray kFtyp = box("ftyp", "isom\0\0\2\0isomiso2mp41"_qba);
const QByteArray kMeta = box("meta", "\0\0\0\0metadata of the file"_qba);
const QByteArray kTitle = box("udta", box("\xa9nam", "Segredo"));
const QByteArray kMdat = box("mdat", QByteArray(40, '\x5a'));
const QByteArray kXmpUuid = QByteArray::fromHex("be7acfcb97a942e89c71999491e3afac");

// Wraps from the last name to the first, so the first ends up outermost: {"moov", "trak"} gives
// moov holding trak holding inner.
QByteArray nested(const QList<const char*>& containers, const QByteArray& inner) {
  QByteArray out = inner;
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) out = box(*it, out);
  return out;
}

TEST(Mp4Metadata, BoxWalk) {
  const QByteArray udta24 = box("udta", QByteArray(16, '\x07'));
  const QByteArray udtaWithMeta = box("udta", kMeta);
  const QByteArray meta64 = box64("meta", "located here"_qba);
  // An 11-byte box whose size field is rewritten to 200, so it claims to reach past the container
  // it is put in.
  const QByteArray overclaiming = [] {
    QByteArray child = box("udta", "abc"_qba);
    qToBigEndian<quint32>(200, child.data());
    return child;
  }();
  // Eight containers put the meta box at level 8, counting the top level as 0; the next line adds
  // a ninth, one level beyond what is examined.
  const QByteArray deepMeta = nested({"moov", "trak", "mdia", "minf", "stbl", "moov", "trak", "mdia"}, kMeta);
  const QByteArray tooDeepMeta = nested({"moov", "trak", "mdia", "minf", "stbl", "moov", "trak", "mdia", "minf"}, kMeta);
  const QByteArray otherUuid = box("uuid", QByteArray::fromHex("00112233445566778899aabbccddeeff") + "x");
  const QByteArray xmp = box("uuid", kXmpUuid + "<x:xmpmeta>dc:title</x:xmpmeta>");

  const struct {
    const char* name;
    QByteArray input;
    QByteArray expected;
  } cases[] = {
      {"top-level udta of 24 bytes", kFtyp + udta24 + kMdat, kFtyp + blanked(udta24) + kMdat},
      {"udta in moov, meta in trak, XMP_ at the top",
       kFtyp + box("moov", kTitle + box("trak", kMeta)) + box("XMP_", "<x/>"_qba),
       kFtyp + box("moov", blanked(kTitle) + box("trak", blanked(kMeta))) + blanked(box("XMP_", "<x/>"_qba))},
      {"meta inside udta goes with its parent", kFtyp + box("moov", udtaWithMeta),
       kFtyp + box("moov", blanked(udtaWithMeta))},
      {"meta in a box that is not walked", kFtyp + box("wide", kMeta) + box("abcd", kMeta),
       kFtyp + box("wide", kMeta) + box("abcd", kMeta)},
      {"64-bit size keeps its 16-byte header", kFtyp + box("moov", meta64),
       kFtyp + box("moov", blanked(meta64, 16))},
      {"size 0 at the top reaches the end", kFtyp + kMdat + boxToEnd("udta", "all of it"_qba),
       kFtyp + kMdat + blanked(boxToEnd("udta", "all of it"_qba))},
      {"size 0 in a container reaches its end", kFtyp + box("moov", boxToEnd("meta", "m"_qba)) + kTitle,
       kFtyp + box("moov", blanked(boxToEnd("meta", "m"_qba))) + blanked(kTitle)},
      {"a child that overclaims stops its parent only",
       kFtyp + box("moov", kMeta + overclaiming) + kTitle,
       kFtyp + box("moov", blanked(kMeta) + overclaiming) + blanked(kTitle)},
      {"a size below the header stops the level", kFtyp + QByteArray::fromHex("00000004") + "udta" + kTitle,
       kFtyp + QByteArray::fromHex("00000004") + "udta" + kTitle},
      {"level 8 is examined", kFtyp + deepMeta,
       kFtyp + nested({"moov", "trak", "mdia", "minf", "stbl", "moov", "trak", "mdia"}, blanked(kMeta))},
      {"level 9 is not", kFtyp + tooDeepMeta, kFtyp + tooDeepMeta},
      {"XMP uuid box, not other uuid boxes", kFtyp + otherUuid + xmp + kMdat,
       kFtyp + otherUuid + blanked(xmp) + kMdat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blanking must not move anything, because an MP4's sample tables hold absolute file offsets.
    ASSERT_EQ(c.input.size(), c.expected.size());
    const QByteArray original = c.input;
    // Hex keeps the zero bytes readable when a comparison fails.
    EXPECT_EQ(stripMp4Metadata(c.input).toHex(), c.expected.toHex());
    EXPECT_EQ(c.input, original);  // the input is never changed
  }
}

TEST(Mp4Metadata, FilesLeftAloneAndContentTest) {
  const QByteArray notMp4 = "RIFF\0\0\0\0AVI LIST"_qba + kTitle;
  // Compares the pointers, not the contents: a file left alone comes back as the same shared
  // buffer, without a copy.
  EXPECT_EQ(stripMp4Metadata(notMp4).constData(), notMp4.constData());
  const QByteArray heic = box("ftyp", "heic\0\0\0\0mif1heic"_qba) + kMeta + kMdat;
  EXPECT_EQ(stripMp4Metadata(heic).constData(), heic.constData());
  // An audio brand is still stripped, unlike the still-image brand above.
  const QByteArray m4a = box("ftyp", "M4A \0\0\0\0M4A mp42"_qba) + box("moov", kTitle);
  EXPECT_EQ(stripMp4Metadata(m4a), box("ftyp", "M4A \0\0\0\0M4A mp42"_qba) + box("moov", blanked(kTitle)));

  // Twelve bytes, size, "ftyp" and brand, are the least that is accepted. The literal is split
  // because the f of "ftyp" would otherwise be read as part of the hex escape.
  EXPECT_FALSE(looksLikeMp4("\0\0\0\x0b" "ftypiso"_qba));  // 11 bytes
  EXPECT_TRUE(looksLikeMp4("\0\0\0\x0c" "ftypisom"_qba));
  EXPECT_TRUE(looksLikeMp4(heic));
  EXPECT_FALSE(looksLikeMp4(notMp4));
  EXPECT_EQ(isoMajorBrand(heic), "heic");
  EXPECT_TRUE(isIsoStillImageBrand("avif"));
  EXPECT_TRUE(isIsoAudioBrand("M4A "));
  EXPECT_FALSE(isIsoStillImageBrand("isom") || isIsoAudioBrand("qt  "));
}

// Runs a GStreamer pipeline to its end; the number of buffers that reached the element named
// "sink", or -1 on an error or time-out.
int runPipeline(const QString& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
  // gst_parse_launch can return a pipeline together with an error, so both have to be released.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return -1;
  }
  // The probe counts on a streaming thread while this thread waits, hence the atomic.
  std::atomic<int> buffers = 0;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer count) {
        ++*static_cast<std::atomic<int>*>(count);
        return GST_PAD_PROBE_OK;
      },
      &buffers, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // On a time-out the message is null: the result stays -1 and no failure is recorded here, so the
  // caller has to check the number.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  int result = -1;
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    // End of stream is posted once the sink has taken its last buffer, so the count is final.
    result = buffers;
  } else if (message != nullptr) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    ADD_FAILURE() << failure->message;
    g_error_free(failure);
  }
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, which must happen before the last reference is
  // dropped and before buffers, which the probe points to, goes out of scope.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return result;
}

TEST(Mp4Metadata, RealClipTaggedByExiftool) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString clip = dir.filePath(QStringLiteral("clip.mp4"));
  // The file sink receives pieces of the muxed file, not frames, so only a count above zero is
  // expected here. The decoding run at the end does see one buffer per frame and expects exactly
  // 30.
  ASSERT_GT(runPipeline(QStringLiteral("videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,"
                                       "framerate=30/1 ! openh264enc ! h264parse ! mp4mux ! "
                                       "filesink name=sink location=") + clip),
            0);
  const auto tagged = runTool(
      QStringLiteral("exiftool"),
      {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-Title=Segredo de família"),
       QStringLiteral("-GPSCoordinates=-23.55, -46.63"), QStringLiteral("-Artist=Fulano de Tal"),
       QStringLiteral("-XMP-dc:Title=Título XMP"), QStringLiteral("-XMP-dc:Creator=Fulano de Tal"), clip});
  ASSERT_TRUE(tagged && tagged->exitCode == 0) << (tagged ? tagged->err.toStdString() : "no exiftool");

  auto tags = [](const QString& path) {
    const auto run = runTool(QStringLiteral("exiftool"),
                             {QStringLiteral("-a"), QStringLiteral("-G1"), QStringLiteral("-s"), path});
    return run ? run->out : QByteArray();
  };
  const QByteArray before = tags(clip);
  // Each kind of tag must be in the clip first, or its absence after stripping would mean nothing.
  for (const char* expected : {"Segredo", "GPSCoordinates", "[XMP-dc]", "Fulano"}) {
    ASSERT_TRUE(before.contains(expected)) << expected << "\n" << before.toStdString();
  }

  QFile file(clip);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray original = file.readAll();
  file.close();
  const QByteArray stripped = stripMp4Metadata(original);
  EXPECT_EQ(stripped.size(), original.size());

  const QString strippedPath = dir.filePath(QStringLiteral("stripped.mp4"));
  QFile out(strippedPath);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(stripped);
  // Closing flushes the file before exiftool and GStreamer open it by path.
  out.close();
  const QByteArray after = tags(strippedPath);
  for (const char* absent : {"Segredo", "GPS", "XMP", "Fulano", "Título", "Artist"}) {
    EXPECT_FALSE(after.contains(absent)) << absent << "\n" << after.toStdString();
  }
  // Still a playable video: every frame demuxes and decodes.
  EXPECT_EQ(runPipeline(QStringLiteral("filesrc location=") + strippedPath +
                        QStringLiteral(" ! qtdemux ! h264parse ! openh264dec ! fakesink name=sink")),
            30);
}

}  // namespace
}  // namespace brindamel
