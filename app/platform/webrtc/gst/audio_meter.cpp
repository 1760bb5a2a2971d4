#include "platform/webrtc/gst/audio_meter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace brindamel::webrtc::gst {
namespace {

void fft(std::vector<std::complex<double>>& data) {
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = data[i + k];
        const auto v = data[i + k + len / 2] * w;
        data[i + k] = u + v;
        data[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

AudioMeter::AudioMeter(int sampleRate) : _sampleRate(sampleRate), _ring(kWindow, 0.0f) {}

void AudioMeter::feed(const std::int16_t* samples, std::size_t frames, int channels) {
  const std::size_t stride = static_cast<std::size_t>(std::max(1, channels));
  const std::lock_guard lock(_mutex);
  for (std::size_t i = 0; i < frames; ++i) {
    _ring[_next] = static_cast<float>(samples[i * stride]) / 32768.0f;
    _next = (_next + 1) % kWindow;
  }
  _filled = std::min(kWindow, _filled + frames);
}

std::optional<double> AudioMeter::level() const {
  const std::lock_guard lock(_mutex);
  if (_filled == 0) return std::nullopt;
  const std::size_t span = std::min<std::size_t>(_filled, static_cast<std::size_t>(_sampleRate / 10));
  double sum = 0;
  for (std::size_t i = 1; i <= span; ++i) {
    const float s = _ring[(_next + kWindow - i) % kWindow];
    sum += static_cast<double>(s) * s;
  }
  return std::min(1.0, std::sqrt(sum / static_cast<double>(span)));
}

std::optional<double> AudioMeter::dominantFrequency() const {
  std::vector<std::complex<double>> data(kWindow);
  {
    const std::lock_guard lock(_mutex);
    if (_filled < kWindow) return std::nullopt;
    for (std::size_t i = 0; i < kWindow; ++i) {
      // A Hann window keeps a tone between two bins from leaking into its neighbours.
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                               static_cast<double>(kWindow - 1));
      data[i] = _ring[(_next + i) % kWindow] * hann;
    }
  }
  fft(data);
  std::size_t best = 0;
  double bestMagnitude = 0;
  for (std::size_t k = 1; k < kWindow / 2 - 1; ++k) {
    const double magnitude = std::abs(data[k]);
    if (magnitude > bestMagnitude) {
      bestMagnitude = magnitude;
      best = k;
    }
  }
  // Silence (below about -80 dBFS for a full window) has no frequency.
  if (best == 0 || bestMagnitude < 1e-4 * kWindow / 4) return std::nullopt;
  // The parabola through the peak and its neighbours places the tone between bins.
  const double left = std::abs(data[best - 1]);
  const double right = std::abs(data[best + 1]);
  const double denominator = left - 2 * bestMagnitude + right;
  const double offset = denominator == 0 ? 0 : 0.5 * (left - right) / denominator;
  return (static_cast<double>(best) + offset) * _sampleRate / static_cast<double>(kWindow);
}

}  // namespace brindamel::webrtc::gst
