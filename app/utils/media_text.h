// Short texts the chat shows for media: sizes, durations, player times and save names.
#pragma once

#include <QString>

namespace brindamel {

// A byte count for people: "512 B" below 1,024; "1.0 MB" (one decimal) from 1,048,576 on; else
// whole kilobytes, "1 KB" up to "1024 KB". Halves go to the larger number; the separator is ".".
QString formatBytes(qint64 bytes);

// Whole seconds as minutes, ":" and two-digit seconds: 5 → "0:05", 65 → "1:05", 600 → "10:00".
QString formatDuration(qint64 seconds);

// A player time in milliseconds, taken to the nearest second (halves away from zero), written as
// formatDuration writes seconds: 65,400 → "1:05", 999 → "0:01", 3,600,000 → "60:00".
QString formatTime(qint64 milliseconds);

// The camera's recording clock: minutes and seconds, each with at least two digits ("00:07",
// "12:30").
QString formatTimer(qint64 seconds);

// Suggested names when a saved photo or video has none.
inline constexpr char16_t kDefaultPhotoName[] = u"foto.jpg";
inline constexpr char16_t kDefaultVideoName[] = u"video.mp4";

// The name to suggest in the save dialog for media whose name came from its sender: the last
// path component only, without control or bidirectional-override characters, runs of dots
// folded to one and surrounding spaces and trailing dots trimmed. When nothing usable remains
// (or the name was empty) the result is `fallback`.
QString suggestedSaveName(const QString& name, const QString& fallback);

}  // namespace brindamel
