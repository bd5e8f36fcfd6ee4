// Sleep in real time, scaled by BOOTSTRAP_TIME_SCALE (default 1), so that
// tests of the whole program need not wait out its real delays.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <new>

#include "platform/posix/host.h"
#include "platform/posix/record.h"
#include "platform/posix/system_calls.h"

namespace host {

// The factor in BOOTSTRAP_TIME_SCALE: a finite number of zero or more. An
// unusable value is reported once, in a note, and taken as 1.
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

void Sleep(DWORD milliseconds) {
  double seconds = milliseconds / 1000.0 * host::TimeScale();
  // A day at most per call: far beyond any delay of the program.
  if (seconds > 86400.0) seconds = 86400.0;
  if (seconds <= 0) return;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  host::RetryAfterSignal([&] { return nanosleep(&left, &left); });
}
