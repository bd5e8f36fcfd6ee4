// The run's time scale (see time_scale.h).
#include "platform/posix/run/time_scale.h"

#include <math.h>
#include <stdlib.h>

#include <new>

#include "platform/posix/run/notes.h"
#include "platform/posix/support/text.h"

namespace host {

double TimeScale() {
  const char* text = getenv("BOOTSTRAP_TIME_SCALE");
  if (text == nullptr || text[0] == '\0') return 1.0;
  char* end = nullptr;
  const double scale = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(scale) || scale < 0) {
    static bool told = false;
    if (!told) {
      told = true;
      try {
        WriteNote(L"BOOTSTRAP_TIME_SCALE=" + HostText(text) + L" is not a number of zero or more; using 1");
      } catch (const std::bad_alloc&) {
        // Not said, for want of memory; the sleep goes on.
      }
    }
    return 1.0;
  }
  return scale;
}

}  // namespace host
