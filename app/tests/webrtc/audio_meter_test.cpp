#include "platform/webrtc/gst/audio_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace brindamel::webrtc::gst {
namespace {

std::vector<std::int16_t> tone(double hz, double amplitude, int frames, int channels = 1) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    const double value = amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / 48000.0);
    for (int c = 0; c < channels; ++c) {
      // Only the first channel carries the tone; the others carry its opposite, so a meter that
      // mixed channels would hear nothing.
      samples[static_cast<std::size_t>(i * channels + c)] = static_cast<std::int16_t>(c == 0 ? value : -value);
    }
  }
  return samples;
}

TEST(AudioMeter, FindsTheToneAndItsLevel) {
  const struct {
    const char* name;
    double hz;
    double amplitude;
    int frames;
    int channels;
    std::optional<double> expectedHz;
  } cases[] = {
      {"440 Hz", 440, 0.5, 4800, 1, 440},
      {"880 Hz, stereo", 880, 0.5, 4800, 2, 880},
      {"between two bins", 1003.7, 0.2, 4800, 1, 1003.7},
      {"silence has no frequency", 440, 0, 4800, 1, std::nullopt},
      {"less than a window", 440, 0.5, 2000, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeter meter;
    const auto samples = tone(c.hz, c.amplitude, c.frames, c.channels);
    meter.feed(samples.data(), static_cast<std::size_t>(c.frames), c.channels);
    const auto hz = meter.dominantFrequency();
    ASSERT_EQ(hz.has_value(), c.expectedHz.has_value());
    if (hz) {
      EXPECT_NEAR(*hz, *c.expectedHz, 3.0);
    }
    // A sine's RMS is its amplitude over the square root of two.
    EXPECT_NEAR(meter.level().value_or(-1), c.amplitude / std::sqrt(2.0), 0.01);
  }
  EXPECT_FALSE(AudioMeter().level().has_value());
}

}  // namespace
}  // namespace brindamel::webrtc::gst
