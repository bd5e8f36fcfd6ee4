// This process's id, kept between calls.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H

#include <sys/types.h>

namespace host {

// This process's id (getpid), kept between calls and read afresh in a
// child made by fork.
pid_t ProcessId();

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H
