// Shared pieces of the media tests: running the independent tools and building sample data.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel::testing {

struct ToolRun {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// Runs `program` with `arguments`, feeding `input` on standard input; nullopt when it cannot
// start (not installed) or does not end within 30 s.
std::optional<ToolRun> runTool(const QString& program, const QStringList& arguments,
                               const QByteArray& input = {});

// Little-endian PCM16 from samples.
QByteArray pcmOf(const QList<int>& samples);
QList<int> samplesOf(const QByteArray& pcm);

// Deterministic pseudo-random samples over the whole 16-bit range.
QByteArray noisePcm(int samples, quint32 seed);
// A sine of `hertz` at 16 kHz with the given peak.
QByteArray sinePcm(int samples, double hertz, int peak);

}  // namespace brindamel::testing
