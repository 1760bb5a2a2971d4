// WaveformBars: the waveform control's resampling, for QML.
#pragma once

#include "utils/voice_codec.h"

#include <QList>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class WaveformBars : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // Takes and gives plain lists: QML hands script arrays over as variants.
  Q_INVOKABLE static QVariantList resample(const QVariantList& source, int count) {
    QList<double> bars;
    bars.reserve(source.size());
    for (const QVariant& value : source) bars.append(value.toDouble());
    QVariantList out;
    for (const double bar : VoiceWaveform::resample(bars, count)) out.append(bar);
    return out;
  }
};

}  // namespace brindamel
