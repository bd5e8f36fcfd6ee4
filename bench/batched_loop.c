/* The benchmark's batched durable copy of a staging tree over an
   installation tree: the durability of the bare durable protocol, with the
   flushes gathered, as a journaled file system wants them.

     batched_loop [--one-flush] SOURCE DESTINATION

   In four phases, each over every file of the tree before the next begins:

     1. one thread walks the source tree (depth first, each folder's entries
        in byte order), makes the missing destination folders and copies
        every file into a temporary file of its own name beside its
        destination (copy_file_range), its permission bits set, unflushed;
     2. WORKERS threads flush the temporary files (fsync), many at once, so
        that one journal commit can carry many of them;
     3. one thread renames each temporary file over its destination;
     4. WORKERS threads flush every destination folder (fsync), which makes
        the renames durable, and the folders made in phase 1 in their
        parents; the parent of a top folder made here is flushed last.

   With --one-flush, phases 2 and 4 are each one flush of the destination's
   whole file system (syncfs) instead: the fewest flushes that a durable
   copy can make, and so its floor where a flush of many files at once
   costs less than flushes of each (Btrfs). It is durable only because
   every file is renamed after the one flush of them all: a copy that
   must put each file in place before the next, and tell whether that
   worked, cannot gather its flushes so.

   No file is renamed before every file is flushed, so a power cut leaves
   each destination old or new, never torn or empty. Folders are held as
   paths below the destination, never as descriptors, so that no tree is
   too large for the descriptor limit. Exits non-zero at the first failure,
   naming it. */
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

enum { WORKERS = 8 };

static void die(const char *what, const char *name) {
  fprintf(stderr, "batched_loop: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* A file copied in phase 1: its destination folder (an index into
   g_folders), its temporary name and its own name there. */
struct file {
  size_t folder;
  char *temporary;
  char *name;
};

/* The tree's destination folders, as paths below the destination ("."
   for the destination itself), and its files, in the order of the walk.
   Phase 1 fills them alone; the later phases only read them. */
static char **g_folders;
static size_t g_folder_count, g_folder_room;
static struct file *g_files;
static size_t g_file_count, g_file_room;
static int g_top = -1;  /* the destination folder */

/* The next item of the running phase's worker threads. */
static atomic_size_t g_next;

static void *grown(void *array, size_t *room, size_t size) {
  *room = *room ? *room * 2 : 256;
  void *bigger = realloc(array, *room * size);
  if (bigger == NULL) die("walk", "memory");
  return bigger;
}

static size_t add_folder(const char *path) {
  if (g_folder_count == g_folder_room) g_folders = grown(g_folders, &g_folder_room, sizeof *g_folders);
  g_folders[g_folder_count] = strdup(path);
  if (g_folders[g_folder_count] == NULL) die("walk", "memory");
  return g_folder_count++;
}

static char *joined(const char *folder, const char *name) {
  char *path;
  if (asprintf(&path, "%s/%s", folder, name) < 0) die("walk", "memory");
  return path;
}

/* Phase 1 for one file: from_dir's name into a temporary in to_dir. */
static void write_temporary(int from_dir, int to_dir, size_t folder, char *name) {
  int from = openat(from_dir, name, O_RDONLY | O_CLOEXEC);
  if (from < 0) die("open", name);
  struct stat status;
  if (fstat(from, &status) != 0) die("fstat", name);
  char *temporary;
  if (asprintf(&temporary, ".batched-copy.%ld.%zu", (long)getpid(), g_file_count) < 0) {
    die("walk", "memory");
  }
  int to = openat(to_dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) die("create temporary for", name);
  copy_data(from, to, name);
  close(from);
  if (fchmod(to, status.st_mode & 0777) != 0) die("fchmod", name);
  close(to);
  if (g_file_count == g_file_room) g_files = grown(g_files, &g_file_room, sizeof *g_files);
  g_files[g_file_count++] = (struct file){folder, temporary, name};
}

static void walk(int from, int to, const char *path) {
  size_t folder = add_folder(path);
  size_t count;
  struct entry *entries = list_sorted(from, &count);
  for (size_t i = 0; i < count; ++i) {
    char *name = entries[i].name;
    if (entries[i].folder) {
      int sub_from, sub_to;
      enter_folder(from, to, name, &sub_from, &sub_to);
      char *sub_path = joined(path, name);
      walk(sub_from, sub_to, sub_path);
      free(sub_path);
      close(sub_from);
      close(sub_to);
      free(name);
    } else {
      write_temporary(from, to, folder, name);
    }
  }
  free(entries);
}

/* Phase 2, on each worker: flushes the next temporary files. */
static void *flush_files(void *unused) {
  (void)unused;
  for (size_t i; (i = atomic_fetch_add(&g_next, 1)) < g_file_count;) {
    char *path = joined(g_folders[g_files[i].folder], g_files[i].temporary);
    int file = openat(g_top, path, O_RDONLY | O_CLOEXEC);
    if (file < 0 || fsync(file) != 0) die("fsync", path);
    close(file);
    free(path);
  }
  return NULL;
}

/* Phase 4, on each worker: flushes the next destination folders. */
static void *flush_folders(void *unused) {
  (void)unused;
  for (size_t i; (i = atomic_fetch_add(&g_next, 1)) < g_folder_count;) {
    int folder = openat(g_top, g_folders[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || fsync(folder) != 0) die("fsync", g_folders[i]);
    close(folder);
  }
  return NULL;
}

static void on_workers(void *(*body)(void *)) {
  atomic_store(&g_next, 0);
  pthread_t workers[WORKERS];
  for (int i = 0; i < WORKERS; ++i) {
    int code = pthread_create(&workers[i], NULL, body, NULL);
    if (code != 0) die_with(code, "start", "worker");
  }
  for (int i = 0; i < WORKERS; ++i) {
    int code = pthread_join(workers[i], NULL);
    if (code != 0) die_with(code, "join", "worker");
  }
}

/* Phase 3: every temporary file over its destination, a folder opened
   once for the run of its files that the walk made one after another. */
static void rename_all(void) {
  int folder = -1;
  size_t open_index = 0;
  for (size_t i = 0; i < g_file_count; ++i) {
    const struct file *file = &g_files[i];
    if (folder < 0 || open_index != file->folder) {
      if (folder >= 0) close(folder);
      open_index = file->folder;
      folder = openat(g_top, g_folders[open_index], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) die("open folder", g_folders[open_index]);
    }
    if (renameat(folder, file->temporary, folder, file->name) != 0) die("rename", file->name);
  }
  if (folder >= 0) close(folder);
}

int main(int argc, char **argv) {
  const int one_flush = argc == 4 && strcmp(argv[1], "--one-flush") == 0;
  if (argc != 3 && !one_flush) {
    fprintf(stderr, "usage: batched_loop [--one-flush] SOURCE DESTINATION\n");
    return 2;
  }
  argv += one_flush;
  int made = mkdir(argv[2], 0777) == 0;
  if (!made && errno != EEXIST) die("mkdir", argv[2]);
  int from = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_top = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0 || g_top < 0) die("open", "top folders");
  walk(from, g_top, ".");
  if (one_flush) {
    if (syncfs(g_top) != 0) die("syncfs", "after the files");
    rename_all();
    if (syncfs(g_top) != 0) die("syncfs", "after the renames");
    return 0;
  }
  on_workers(flush_files);
  rename_all();
  on_workers(flush_folders);
  if (made) {
    int parent = open(dirname(argv[2]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || fsync(parent) != 0) die("fsync", "parent of the destination");
    close(parent);
  }
  return 0;
}
