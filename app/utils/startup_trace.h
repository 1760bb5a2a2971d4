// Start-up trace: the "[Início]" lines that tell how long each start-up step took.
#pragma once

#include <QString>

namespace brindamel {

// Static members only. The stopwatch starts at the first mark; after done() nothing prints.
class StartupTrace final {
 public:
  StartupTrace() = delete;

  // Prints "[Início] +<since previous> ms (<since first mark> ms) <label>" through qDebug.
  static void mark(const QString& label);
  // Marks "chamadas; app pronto" and ends the trace for the life of the process.
  static void done();

  static void resetForTesting();
};

}  // namespace brindamel
