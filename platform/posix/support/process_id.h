// This process's id, kept between calls, and what a child made by fork
// must not share with its parent.
#ifndef BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H
#define BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H

#include <sys/types.h>

namespace host {

// This process's id (getpid), kept between calls and read afresh in a
// child made by fork (its one fork handler, pthread_atfork's).
pid_t ProcessId();

// The one rule for what a child made by fork must not share with its parent
// (threads, a notification queue, what was learnt of folders): such state
// has an owner, the process that made it, and each use first asks this.
// True when *owner is not this process (never set, or set by the parent
// before the fork), *owner then set to it, for the caller to start its
// state afresh and leave the parent's as it is. No other part of the layer
// registers a fork handler, and the shipped program never forks without an
// exec.
bool TakeOwnership(pid_t* owner);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_SUPPORT_PROCESS_ID_H
