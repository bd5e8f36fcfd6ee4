/* The benchmark's reference copies of a staging tree over an installation
   tree, walked the same way as the host program walks it (depth first, each
   folder's entries in byte order), with nothing the program adds on top.

     durable_loop durable SOURCE DESTINATION
       the bare durable protocol: every file copied into an unnamed temporary
       file in its destination folder and flushed to disk (fsync); linked
       straight to its name where nothing stands there, otherwise linked to a
       temporary name and renamed over the old file; each destination folder
       flushed once, after its files;
     durable_loop undurable SOURCE DESTINATION
       the fastest copy of the same files, one at a time, without any
       guarantee: every file opened by its name (created where missing), its
       data copied over what it held and the rest cut off, its permission
       bits set; no flush, no temporary, no rename.

   Missing destination folders are made. Exits non-zero at the first
   failure, naming it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorted_listing.h"

static int g_durable;
static unsigned long g_counter;

static void die(const char *what, const char *name) {
  fprintf(stderr, "durable_loop: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* Over an old file the data is written in place and the file then cut to
   its new length, rather than truncated to nothing first: ext4 takes a file
   truncated to nothing, as one renamed over another, for a replacement and
   starts writing it out when it is closed (auto_da_alloc), which cp -a and
   a rename pay for and an undurable copy need not. */
static void copy_file_in_place(int from, mode_t mode, int to_dir, const char *name) {
  int to = openat(to_dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (to < 0) die("open", name);
  struct stat old;
  if (fstat(to, &old) != 0) die("fstat", name);
  off_t size = copy_data(from, to, name);
  if (old.st_size > size && ftruncate(to, size) != 0) die("ftruncate", name);
  if (fchmod(to, mode) != 0) die("fchmod", name);
  close(to);
}

static void copy_file_durably(int from, mode_t mode, int to_dir, const char *name) {
  int to = openat(to_dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (to < 0) die("open temporary for", name);
  copy_data(from, to, name);
  if (fchmod(to, mode) != 0) die("fchmod", name);
  if (fsync(to) != 0) die("fsync", name);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", to);
  if (linkat(AT_FDCWD, self, to_dir, name, AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) die("link", name);
    char temporary[64];
    snprintf(temporary, sizeof temporary, ".loop-copy.%ld.%lu", (long)getpid(), g_counter++);
    if (linkat(AT_FDCWD, self, to_dir, temporary, AT_SYMLINK_FOLLOW) != 0) die("link", name);
    if (renameat(to_dir, temporary, to_dir, name) != 0) die("rename", name);
  }
  close(to);
}

static void copy_file(int from_dir, int to_dir, const char *name) {
  int from = openat(from_dir, name, O_RDONLY | O_CLOEXEC);
  if (from < 0) die("open", name);
  struct stat status;
  if (fstat(from, &status) != 0) die("fstat", name);
  if (g_durable) {
    copy_file_durably(from, status.st_mode & 0777, to_dir, name);
  } else {
    copy_file_in_place(from, status.st_mode & 0777, to_dir, name);
  }
  close(from);
}

static void copy_tree(int from_dir, int to_dir) {
  size_t count;
  struct entry *entries = list_sorted(from_dir, &count);
  for (size_t i = 0; i < count; ++i) {
    const char *name = entries[i].name;
    if (entries[i].folder) {
      int from, to;
      enter_folder(from_dir, to_dir, name, &from, &to);
      copy_tree(from, to);
      close(from);
      close(to);
    } else {
      copy_file(from_dir, to_dir, name);
    }
    free(entries[i].name);
  }
  free(entries);
  if (g_durable && fsync(to_dir) != 0) die("fsync", "folder");
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "durable") != 0 && strcmp(argv[1], "undurable") != 0)) {
    fprintf(stderr, "usage: durable_loop durable|undurable SOURCE DESTINATION\n");
    return 2;
  }
  g_durable = strcmp(argv[1], "durable") == 0;
  if (mkdir(argv[3], 0777) != 0 && errno != EEXIST) die("mkdir", argv[3]);
  int from = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0 || to < 0) die("open", "top folders");
  copy_tree(from, to);
  return 0;
}
