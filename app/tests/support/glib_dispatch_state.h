// GLib keeps, for each thread that runs its main loop, a small block with the loop's dispatch
// depth, held only in the thread's private data. The leak checker runs without looking at thread
// data (use_tls=0), so it sees the main thread's block as lost at exit. Made by the loop's first
// dispatch, it would sit under the frames that run every callback, which no suppression could
// name without passing over everything the loop runs; made first thing through g_main_depth(), it
// carries that GLib function's name alone.
#pragma once

#include <glib.h>

namespace brindamel::testing {

inline void makeMainLoopDispatchState() { static_cast<void>(g_main_depth()); }

}  // namespace brindamel::testing
