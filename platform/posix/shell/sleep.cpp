// Sleep in real time, scaled by BOOTSTRAP_TIME_SCALE (default 1), so that
// tests of the whole program need not wait out its real delays.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <new>

#include "platform/posix/run/record.h"
#include "platform/posix/run/time_scale.h"
#include "platform/posix/support/system_calls.h"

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
