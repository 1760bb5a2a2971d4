// Shared pieces of the platform media tests: sample audio, measures of recorded audio, waiting on
// the event loop and sample clips.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

namespace brindamel::testing {

// `seconds` of a sine at `hertz` as PCM16 at 16 kHz, peaking at `level` of full scale.
QByteArray tonePcm(double seconds, double hertz, double level);

// Zero crossings per second of PCM16 at 16 kHz.
double zeroCrossingsPerSecond(const QByteArray& pcm);
// The largest absolute sample, as a fraction of full scale.
double peakLevel(const QByteArray& pcm);
// The 10 ms windows of `pcm` that peak above `level` of full scale, joined: gaps a busy machine
// lets into playback drop out, the tone's length and pitch stay.
QByteArray loudPart(const QByteArray& pcm, double level);

// Seconds of audio after the last 10 ms window that peaks above `level`; negative when none does.
double quietAfterLoud(const QByteArray& pcm, double level);

// The tones heard in PCM16 at 16 kHz, in order: its loud 10 ms windows (peak above `level`)
// grouped by frequency as judged by zero crossings, each with its length; quiet gaps are skipped,
// and groups under 30 ms (the seams between tones) are left out.
struct HeardTone {
  double seconds = 0;
  double hertz = 0;
};
std::vector<HeardTone> tonesHeard(const QByteArray& pcm, double level);

// Runs the event loop until `done` holds or `timeout` passes; whether it holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Runs the event loop for `duration`.
void spin(std::chrono::milliseconds duration);

// An H.264 MP4 clip of `frames` 320×240 frames at 30 per second made by GStreamer (videotestsrc,
// openh264enc, mp4mux); empty on failure.
QByteArray makeClip(int frames);

}  // namespace brindamel::testing
