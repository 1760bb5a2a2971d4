/*
 * Tests telling videos from other files by name and by leading bytes, and the cache behind
 * thumbnail requests. The count of extractions is shared by the whole process, so it is compared
 * with a value read beforehand, not with a fixed number. Futures are awaited through waitFor,
 * which keeps this thread's event loop turning.
 */
#include "utils/video_helper.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// Blocking in result() would run no events here, so work posted to this thread could not finish;
// the loop runs it in slices of up to 10 ms.
VideoThumbnail waitFor(QFuture<VideoThumbnail> future) {
  while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return future.result();
}

TEST(VideoHelper, VideoNamesAndBytes) {
  const struct {
    const char* name;
    bool video;
  } names[] = {{"  Clip.MOV ", true}, {"a.mp4", true},      {"b.webm", true},  {"c.MKV", true},
               {"d.m4v", true},       {"clip.mp4.txt", false}, {"mp4", false}, {"foto.jpg", false},
               {"", false}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoHelper::isVideoFileName(QString::fromUtf8(c.name)), c.video);
  }

  // Each literal is split after \x14 because a hex escape takes in every hex digit that follows,
  // and the f of ftyp is one.
  const QByteArray mp4 = "\0\0\0\x14" "ftypisom\0\0\2\0mp41"_qba;
  const QByteArray heic = "\0\0\0\x14" "ftypheic\0\0\0\0mif1"_qba;
  const QByteArray avif = "\0\0\0\x14" "ftypavif\0\0\0\0mif1"_qba;
  const QByteArray m4a = "\0\0\0\x14" "ftypM4A \0\0\0\0M4A "_qba;
  EXPECT_TRUE(VideoHelper::isVideoData(u"file.bin"_qs, mp4));
  EXPECT_TRUE(VideoHelper::isVideoData(u"file.mov"_qs, QByteArray()));
  EXPECT_FALSE(VideoHelper::isVideoData(u"IMG_0001.HEIC"_qs, heic));
  EXPECT_FALSE(VideoHelper::isVideoData(u"foto.avif"_qs, avif));
  EXPECT_FALSE(VideoHelper::isVideoData(u"nota.m4a"_qs, m4a));
  EXPECT_FALSE(VideoHelper::isVideoData(u"file.bin"_qs, "not a video at all"_qba));

  EXPECT_FALSE(VideoHelper::playVideoExternally(mp4, u"a.mp4"_qs).result());
}

TEST(VideoHelper, ThumbnailsShareOneExtractionAndKeep48Recent) {
  const int startCount = VideoHelper::extractionCountForTesting();
  auto first = VideoHelper::getThumbnail(u"conv|m0"_qs, "bytes"_qba, 12);
  // The second request joins the first while that is pending, so its own 99 is dropped and both
  // report 12.
  auto second = VideoHelper::getThumbnail(u"conv|m0"_qs, "bytes"_qba, 99);
  EXPECT_FALSE(first.isFinished());
  EXPECT_EQ(VideoHelper::extractionCountForTesting(), startCount + 1);
  EXPECT_EQ(waitFor(first).durationSeconds, 12);
  EXPECT_EQ(waitFor(second).durationSeconds, 12);
  EXPECT_FALSE(waitFor(second).thumb.has_value());
  EXPECT_EQ(waitFor(VideoHelper::getThumbnail(u"conv|none"_qs, {})).durationSeconds, 0);

  // Fill the cache with 48 more keys while asking for m0 again halfway: it stays; m1 does not.
  waitFor(VideoHelper::getThumbnail(u"conv|m1"_qs, {}, 1));
  for (int i = 2; i <= 48; ++i) {
    waitFor(VideoHelper::getThumbnail(u"conv|m%1"_qs.arg(i), {}, i));
    if (i == 24) waitFor(VideoHelper::getThumbnail(u"conv|m0"_qs, {}));
  }
  // By now 50 keys were asked for: m0 to m48 and "none". With room for 48, "none" and m1 are the
  // least recently used and gone, as m0 was renewed at 24.
  const int count = VideoHelper::extractionCountForTesting();
  EXPECT_EQ(waitFor(VideoHelper::getThumbnail(u"conv|m0"_qs, {}, 5)).durationSeconds, 12);
  EXPECT_EQ(VideoHelper::extractionCountForTesting(), count);
  EXPECT_EQ(waitFor(VideoHelper::getThumbnail(u"conv|m1"_qs, {}, 7)).durationSeconds, 7);
  EXPECT_EQ(VideoHelper::extractionCountForTesting(), count + 1);
}

}  // namespace
}  // namespace brindamel
