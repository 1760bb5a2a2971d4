// A voice note as the file a user saves: a WAV file any player opens.
#pragma once

#include <QByteArray>

namespace brindamel::shared_content {

// `stored` (the compact "QZA1" form, or PCM16 as recorded) as a WAV file: a RIFF header for
// 16-bit PCM, 16 kHz, mono, then the decoded samples. Pure; meant for a worker thread, as long
// notes take a while.
QByteArray voiceNoteAsWav(const QByteArray& stored);

}  // namespace brindamel::shared_content
