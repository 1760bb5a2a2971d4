/*
 * Synthesises test tones and clips, and measures recorded PCM16 in which 16000 samples, or 32000
 * bytes, make a second. The window-based measures cut the buffer from its first byte into
 * 160-sample pieces and let peakLevel decide which are loud; a shorter remainder at the end is
 * never judged. Pitch comes from counting sign changes, two per period of a sine. The waiting
 * helpers turn the Qt event loop on the calling thread, while makeClip blocks on GStreamer, which
 * must already be initialised.
 */
#include "media_platform_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindamel::testing {

QByteArray tonePcm(double seconds, double hertz, double level) {
  const int samples = int(std::lround(seconds * 16000));
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) {
    const double v = level * 32767.0 * std::sin(2 * std::numbers::pi * hertz * i / 16000.0);
    // `level` must stay within 1, or the rounded value no longer fits a qint16.
    qToLittleEndian(qint16(std::lround(v)), pcm.data() + 2 * i);
  }
  return pcm;
}

namespace {

qint16 sampleAt(const QByteArray& pcm, qsizetype i) {
  return qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
}

}  // namespace

double zeroCrossingsPerSecond(const QByteArray& pcm) {
  const qsizetype n = pcm.size() / 2;
  if (n < 2) return 0;
  int crossings = 0;
  for (qsizetype i = 1; i < n; ++i) {
    // Zero counts as positive, so silence gives no crossings, and a 1000 Hz sine gives about 2000
    // a second.
    if ((sampleAt(pcm, i - 1) < 0) != (sampleAt(pcm, i) < 0)) ++crossings;
  }
  return crossings * 16000.0 / double(n);
}

double peakLevel(const QByteArray& pcm) {
  int peak = 0;
  // Widening to int first lets -32768 have a magnitude, which the division then turns into exactly
  // 1.0.
  for (qsizetype i = 0; i < pcm.size() / 2; ++i) peak = std::max(peak, std::abs(int(sampleAt(pcm, i))));
  return peak / 32768.0;
}

QByteArray loudPart(const QByteArray& pcm, double level) {
  constexpr qsizetype window = 160;
  QByteArray loud;
  for (qsizetype w = 0; w < pcm.size() / 2 / window; ++w) {
    const QByteArray piece = pcm.mid(w * window * 2, window * 2);
    if (peakLevel(piece) > level) loud.append(piece);
  }
  return loud;
}

double quietAfterLoud(const QByteArray& pcm, double level) {
  constexpr qsizetype window = 160;
  const qsizetype windows = pcm.size() / 2 / window;
  for (qsizetype w = windows - 1; w >= 0; --w) {
    if (peakLevel(pcm.mid(w * window * 2, window * 2)) > level) {
      // With 32000 bytes and window 69 the last loud one, (32000 - 70 * 320) / 32000 gives 0.3 s.
      // A partial window at the end counts as quiet.
      return double(pcm.size() - (w + 1) * window * 2) / 32000.0;
    }
  }
  return -1;
}

std::vector<HeardTone> tonesHeard(const QByteArray& pcm, double level) {
  constexpr qsizetype window = 160;
  std::vector<HeardTone> tones;
  QByteArray current;
  double currentHertz = 0;
  auto close = [&] {
    // Under 30 ms is the seam where one tone gives way to another, not a tone of its own.
    if (current.size() < 3 * window * 2) {
      current.clear();
      return;
    }
    // Holds crossings per second until the loop at the end halves them; counting over the whole
    // group is finer than over one window.
    tones.push_back({current.size() / 32000.0, zeroCrossingsPerSecond(current)});
    current.clear();
  };
  for (qsizetype w = 0; w < pcm.size() / 2 / window; ++w) {
    const QByteArray piece = pcm.mid(w * window * 2, window * 2);
    // Quiet windows (gaps in playback) neither end a tone nor count towards it.
    if (peakLevel(piece) <= level) continue;
    const double hertz = zeroCrossingsPerSecond(piece) / 2;
    // A window's own count is coarse (±100 Hz): a new tone only when it is far off.
    if (!current.isEmpty() && std::abs(hertz - currentHertz) > 250) close();
    // The group's first window stays its reference. After close() the group is empty, so the
    // window that ended the old tone starts the new one.
    if (current.isEmpty()) currentHertz = hertz;
    current.append(piece);
  }
  close();
  for (HeardTone& tone : tones) tone.hertz /= 2;
  return tones;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  // `done` is asked before the deadline, so it runs at least once, even with a zero timeout.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void spin(std::chrono::milliseconds duration) {
  waitUntil([] { return false; }, duration);
}

QByteArray makeClip(int frames) {
  // Removes the clip from disk on return, hence the bytes are read into memory first.
  QTemporaryDir dir;
  if (!dir.isValid()) return {};
  const QString path = dir.filePath(QStringLiteral("clip.mp4"));
  const QString description =
      QStringLiteral("videotestsrc num-buffers=%1 ! video/x-raw,width=320,height=240,framerate=30/1 "
                     "! openh264enc ! h264parse ! mp4mux ! filesink location=\"%2\"")
          .arg(frames)
          .arg(path);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
  // A parse error can still come with a partly built pipeline, so both are released.
  if (error != nullptr) {
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return {};
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Null after 30 seconds without either message, which counts as failure.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool finished = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!finished) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace brindamel::testing
