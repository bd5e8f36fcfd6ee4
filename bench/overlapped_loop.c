/* The benchmark's limit of a durable copy of a staging tree over an
   installation tree: the durability of the bare durable protocol, with the
   flushes of many files overlapped.

     overlapped_loop SOURCE DESTINATION

   One thread walks the source tree (depth first, each folder's entries in
   byte order), makes the missing destination folders and hands each file to
   one of WORKERS threads. A worker copies the file's data into an unnamed
   temporary file in its destination folder (O_TMPFILE, copy_file_range),
   sets its permission bits, flushes it (fsync), and links it straight to its
   name where nothing stands there, otherwise to a temporary name that it
   renames over the old file. Each destination folder is flushed once, after
   all its files are in place and all its subfolders made, by the worker
   that finishes the last of them; a destination folder made here is thus
   flushed in its parent's flush, and the parent of a top folder made here
   is flushed at the end. Every wait sleeps in the kernel; nothing spins.

   Exits non-zero at the first failure, naming it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorted_listing.h"

enum { WORKERS = 8, QUEUE_ROOM = 1024 };

#if defined(__clang__)
#define THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ATTRIBUTE(x)
#endif
#define CAPABILITY(x) THREAD_ATTRIBUTE(capability(x))
#define GUARDED_BY(x) THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(x) THREAD_ATTRIBUTE(requires_capability(x))
#define ACQUIRE(x) THREAD_ATTRIBUTE(acquire_capability(x))
#define RELEASE(x) THREAD_ATTRIBUTE(release_capability(x))
#define NO_ANALYSIS THREAD_ATTRIBUTE(no_thread_safety_analysis)

static void die(const char *what, const char *name) {
  fprintf(stderr, "overlapped_loop: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* A folder being copied. from and to are set before the folder's first job
   is queued and only read afterwards; pending counts its files not yet in
   place, plus one until its walk has queued them all. Whoever brings it to
   zero flushes the destination folder and frees the record. */
struct folder {
  int from, to;
  atomic_uint pending;
};

/* A file of a folder to copy, or, with no name, the end of the folder's
   walk. */
struct job {
  struct folder *folder;
  char *name;
};

/* The queue of jobs between the walk and the workers. g_lock guards the
   ring of jobs (g_jobs, g_head, g_count) and g_closed, the walk's word that
   nothing more comes; g_not_empty wakes one worker for one job, g_not_full
   the walk when a worker has taken one from a full ring. */
struct CAPABILITY("mutex") lock {
  pthread_mutex_t mutex;
};
static struct lock g_lock = {PTHREAD_MUTEX_INITIALIZER};
static pthread_cond_t g_not_empty = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_not_full = PTHREAD_COND_INITIALIZER;
static struct job g_jobs[QUEUE_ROOM] GUARDED_BY(g_lock);
static size_t g_head GUARDED_BY(g_lock);
static size_t g_count GUARDED_BY(g_lock);
static int g_closed GUARDED_BY(g_lock);

static atomic_ulong g_counter;

static void take(struct lock *l) ACQUIRE(l) NO_ANALYSIS {
  int code = pthread_mutex_lock(&l->mutex);
  if (code != 0) die_with(code, "lock", "queue");
}

static void give(struct lock *l) RELEASE(l) NO_ANALYSIS {
  int code = pthread_mutex_unlock(&l->mutex);
  if (code != 0) die_with(code, "unlock", "queue");
}

static void wait_on(pthread_cond_t *condition, struct lock *l) REQUIRES(l) NO_ANALYSIS {
  int code = pthread_cond_wait(condition, &l->mutex);
  if (code != 0) die_with(code, "wait", "queue");
}

static void push(struct job job) {
  take(&g_lock);
  while (g_count == QUEUE_ROOM) wait_on(&g_not_full, &g_lock);
  g_jobs[(g_head + g_count++) % QUEUE_ROOM] = job;
  give(&g_lock);
  pthread_cond_signal(&g_not_empty);
}

/* The next job; 0 when the walk has ended and the ring is empty. */
static int pop(struct job *job) {
  take(&g_lock);
  while (g_count == 0 && !g_closed) wait_on(&g_not_empty, &g_lock);
  if (g_count == 0) {
    give(&g_lock);
    return 0;
  }
  int was_full = g_count == QUEUE_ROOM;
  *job = g_jobs[g_head];
  g_head = (g_head + 1) % QUEUE_ROOM;
  --g_count;
  give(&g_lock);
  if (was_full) pthread_cond_signal(&g_not_full);
  return 1;
}

static void close_queue(void) {
  take(&g_lock);
  g_closed = 1;
  give(&g_lock);
  pthread_cond_broadcast(&g_not_empty);
}

static void release(struct folder *folder) {
  if (atomic_fetch_sub(&folder->pending, 1) != 1) return;
  if (fsync(folder->to) != 0) die("fsync", "folder");
  close(folder->from);
  close(folder->to);
  free(folder);
}

static void copy_file(struct folder *folder, const char *name) {
  int from = openat(folder->from, name, O_RDONLY | O_CLOEXEC);
  if (from < 0) die("open", name);
  struct stat status;
  if (fstat(from, &status) != 0) die("fstat", name);
  int to = openat(folder->to, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (to < 0) die("open temporary for", name);
  copy_data(from, to, name);
  close(from);
  if (fchmod(to, status.st_mode & 0777) != 0) die("fchmod", name);
  if (fsync(to) != 0) die("fsync", name);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", to);
  if (linkat(AT_FDCWD, self, folder->to, name, AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) die("link", name);
    char temporary[64];
    snprintf(temporary, sizeof temporary, ".overlapped-copy.%ld.%lu", (long)getpid(),
             atomic_fetch_add(&g_counter, 1));
    if (linkat(AT_FDCWD, self, folder->to, temporary, AT_SYMLINK_FOLLOW) != 0) die("link", name);
    if (renameat(folder->to, temporary, folder->to, name) != 0) die("rename", name);
  }
  close(to);
}

static void *work(void *unused) {
  (void)unused;
  struct job job;
  while (pop(&job)) {
    if (job.name != NULL) {
      copy_file(job.folder, job.name);
      free(job.name);
    }
    release(job.folder);
  }
  return NULL;
}

/* Queues the files of the folders from and to (both taken over) and walks
   their subfolders. */
static void walk(int from, int to) {
  struct folder *folder = malloc(sizeof *folder);
  if (folder == NULL) die("walk", "folder");
  folder->from = from;
  folder->to = to;
  atomic_init(&folder->pending, 1);
  size_t count;
  struct entry *entries = list_sorted(from, &count);
  for (size_t i = 0; i < count; ++i) {
    char *name = entries[i].name;
    if (entries[i].folder) {
      int sub_from, sub_to;
      enter_folder(from, to, name, &sub_from, &sub_to);
      walk(sub_from, sub_to);
      free(name);
    } else {
      atomic_fetch_add(&folder->pending, 1);
      push((struct job){folder, name});
    }
  }
  free(entries);
  push((struct job){folder, NULL});
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: overlapped_loop SOURCE DESTINATION\n");
    return 2;
  }
  int made = mkdir(argv[2], 0777) == 0;
  if (!made && errno != EEXIST) die("mkdir", argv[2]);
  int from = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0 || to < 0) die("open", "top folders");
  pthread_t workers[WORKERS];
  for (int i = 0; i < WORKERS; ++i) {
    int code = pthread_create(&workers[i], NULL, work, NULL);
    if (code != 0) die_with(code, "start", "worker");
  }
  walk(from, to);
  close_queue();
  for (int i = 0; i < WORKERS; ++i) {
    int code = pthread_join(workers[i], NULL);
    if (code != 0) die_with(code, "join", "worker");
  }
  if (made) {
    int parent = open(dirname(argv[2]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || fsync(parent) != 0) die("fsync", "parent of the destination");
    close(parent);
  }
  return 0;
}
