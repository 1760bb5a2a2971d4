// Measures received or captured audio: its level and its strongest frequency. Fed from a
// streaming thread, read from the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace brindamel::webrtc::gst {

class AudioMeter {
 public:
  explicit AudioMeter(int sampleRate = 48000);

  // Interleaved signed 16-bit frames in arrival order; only the first channel is measured.
  void feed(const std::int16_t* samples, std::size_t frames, int channels = 1);

  // Root mean square of the last 100 ms, 0 to 1 of full scale; none before any audio came.
  std::optional<double> level() const;
  // The strongest frequency of the last 4096 samples, in Hz; none while they are silent or
  // incomplete.
  std::optional<double> dominantFrequency() const;

 private:
  static constexpr std::size_t kWindow = 4096;

  const int _sampleRate;
  mutable std::mutex _mutex;
  std::vector<float> _ring;
  std::size_t _next = 0;
  std::size_t _filled = 0;
};

}  // namespace brindamel::webrtc::gst
