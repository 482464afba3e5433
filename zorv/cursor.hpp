// The cursor a view shows: the cursor for each icon, the process-wide
// invisible cursor, and the view's `resetCursorRects`, which installs the
// chosen cursor over the whole view.
#pragma once

#include "zorv/bridge/runtime.hpp"

namespace zorv {

// The folder of the system's cursor files.
inline constexpr const char* kSystemCursorFolder =
    "/System/Library/Frameworks/ApplicationServices.framework/Versions/A/Frameworks/HIServices.framework/"
    "Versions/A/Resources/cursors";

// A fully transparent 16 by 16 cursor, hot spot (0, 0), made once per process.
id invisible_cursor();

// `resetCursorRects` of ZorvView.
void reset_cursor_rects(id self, SEL);

}  // namespace zorv
