// What the shared-content card and page show for one item, worked out apart from any screen: the
// date labels, the file icons and names, and the sizes of the media strip and grid.
#pragma once

#include "models/message.h"

#include <QDateTime>
#include <QString>

namespace brindamel {

// The icon of a row of the file list.
enum class SharedFileIcon { voice, pdf, archive, table, textDocument, audioFile, movie, file };

namespace shared_content {

// The tab indices of the page.
inline constexpr int kMediaTab = 0;
inline constexpr int kFilesTab = 1;
inline constexpr int kLinksTab = 2;

// A requested tab brought into 0…2.
int clampTab(int tab);

// The date label of an item against `now`, both in local time: "HH:mm" for the same day,
// "dd/MM" for an earlier day of the same year, else "dd/MM/yy".
QString when(const QDateTime& time, const QDateTime& now);

// The first rule that holds: a voice or other "audio" attachment, then the lower-cased name's
// extension; a name without a known extension (or no name) is a plain file.
SharedFileIcon fileIcon(const Message& message);
// The name, in the program's icon set, of the symbol drawn for an icon.
QString fileIconName(SharedFileIcon icon);

// "Mensagem de voz" for audio; else the attachment name, or "Arquivo" without one.
QString fileTitle(const Message& message);

// The name offered when a file is saved: the attachment name, else "audio.wav" for audio, else
// "arquivo". The name came from the sender, so only its last path part is offered, cleaned.
// Audio is saved as a WAV file: its name ends in ".wav" and holds no character that a desktop
// file system refuses (the sender's caption carries the length as "0:06").
QString saveName(const Message& message);

// The parts of a row's second line: `sender`, the date label and, for audio with a known
// duration, its length as minutes and two-digit seconds, joined by " · ".
QString fileSubtitle(const Message& message, const QString& sender, const QDateTime& now);

// The card's strip: 6 tiles across when it is wider than 520 px, else 4, 6 px apart.
int stripColumns(double width);
double stripTileSide(double width);

// The page's grid: as many columns as tiles of at most 160 px (4 px apart) need to fill
// `width`, the grid's width inside its margin.
int gridColumns(double width);
double gridTileSide(double width);

}  // namespace shared_content
}  // namespace brindamel
