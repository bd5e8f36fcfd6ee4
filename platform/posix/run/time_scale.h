// The run's time scale: BOOTSTRAP_TIME_SCALE, the factor that every sleep
// is scaled by, so that tests of the whole program need not wait out its
// real delays.
#ifndef BOOTSTRAP_PLATFORM_POSIX_RUN_TIME_SCALE_H
#define BOOTSTRAP_PLATFORM_POSIX_RUN_TIME_SCALE_H

namespace host {

// The factor in BOOTSTRAP_TIME_SCALE: a finite number of zero or more. An
// unusable value is reported once, in a note, and taken as 1.
double TimeScale();

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_RUN_TIME_SCALE_H
