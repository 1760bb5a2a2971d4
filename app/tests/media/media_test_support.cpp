/*
 * Runs external tools with time limits and converts between sample lists and little-endian PCM16
 * bytes. The generators build a list of integers and pass it to pcmOf(), so the byte order is set
 * in one place.
 */
#include "media_test_support.h"

#include <QProcess>
#include <QtEndian>

#include <cmath>
#include <numbers>
#include <random>

namespace brindamel::testing {

std::optional<ToolRun> runTool(const QString& program, const QStringList& arguments,
                               const QByteArray& input) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10'000)) return std::nullopt;
  if (!input.isEmpty()) process.write(input);
  // Signals end of input; a tool that reads standard input to its end would otherwise wait until
  // the time-out.
  process.closeWriteChannel();
  if (!process.waitForFinished(30'000)) {
    process.kill();
    // Waits for the killed process to end before the QProcess is destroyed.
    process.waitForFinished();
    return std::nullopt;
  }
  // A crashed tool has no meaningful exit code, so it is reported as -1.
  return ToolRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                 process.readAllStandardOutput(), process.readAllStandardError()};
}

QByteArray pcmOf(const QList<int>& samples) {
  QByteArray out(samples.size() * 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < samples.size(); ++i) {
    qToLittleEndian<qint16>(static_cast<qint16>(samples[i]), out.data() + 2 * i);
  }
  return out;
}

QList<int> samplesOf(const QByteArray& pcm) {
  QList<int> out(pcm.size() / 2);
  for (qsizetype i = 0; i < out.size(); ++i) out[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
  return out;
}

QByteArray noisePcm(int samples, quint32 seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-32768, 32767);
  QList<int> out(samples);
  for (int& s : out) s = value(random);
  return pcmOf(out);
}

QByteArray sinePcm(int samples, double hertz, int peak) {
  QList<int> out(samples);
  for (int i = 0; i < samples; ++i) {
    out[i] = static_cast<int>(std::lround(peak * std::sin(2 * std::numbers::pi * hertz * i / 16000.0)));
  }
  return pcmOf(out);
}

}  // namespace brindamel::testing
