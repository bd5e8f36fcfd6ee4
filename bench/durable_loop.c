/* The benchmark's reference copies: the least code that lays a staging tree
   over an installation tree the way the host program must, walked the same
   way (depth first, each folder's entries in byte order), without anything
   the program adds on top of that.

     durable_loop durable SOURCE DESTINATION
       every file copied into an unnamed temporary file in its destination
       folder, flushed to disk (fsync), linked to a temporary name and renamed
       over its destination; each destination folder flushed once, after its
       files;
     durable_loop undurable SOURCE DESTINATION
       the same walk and the same calls without any flush.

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

static int g_durable;
static unsigned long g_counter;

static void die(const char *what, const char *name) {
  fprintf(stderr, "durable_loop: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static int by_name(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

static void copy_file(int from_dir, int to_dir, const char *name) {
  int from = openat(from_dir, name, O_RDONLY | O_CLOEXEC);
  if (from < 0) die("open", name);
  struct stat status;
  if (fstat(from, &status) != 0) die("fstat", name);
  int to = openat(to_dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (to < 0) die("open temporary for", name);
  for (;;) {
    ssize_t copied = copy_file_range(from, NULL, to, NULL, 1 << 20, 0);
    if (copied < 0) die("copy_file_range", name);
    if (copied == 0) break;
  }
  if (fchmod(to, status.st_mode & 0777) != 0) die("fchmod", name);
  if (g_durable && fsync(to) != 0) die("fsync", name);
  char temporary[64];
  snprintf(temporary, sizeof temporary, ".loop-copy.%ld.%lu", (long)getpid(), g_counter++);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", to);
  if (linkat(AT_FDCWD, self, to_dir, temporary, AT_SYMLINK_FOLLOW) != 0) die("link", name);
  if (renameat(to_dir, temporary, to_dir, name) != 0) die("rename", name);
  close(to);
  close(from);
}

static void copy_tree(int from_dir, int to_dir) {
  int listing = dup(from_dir);
  DIR *stream = listing >= 0 ? fdopendir(listing) : NULL;
  if (stream == NULL) die("list", "folder");
  size_t count = 0, room = 64;
  char **names = malloc(room * sizeof *names);
  unsigned char *types = malloc(room);
  struct dirent *entry;
  while ((entry = readdir(stream)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (count == room) {
      room *= 2;
      names = realloc(names, room * sizeof *names);
      types = realloc(types, room);
    }
    names[count++] = strdup(entry->d_name);
  }
  closedir(stream);
  qsort(names, count, sizeof *names, by_name);
  for (size_t i = 0; i < count; ++i) {
    struct stat status;
    if (fstatat(from_dir, names[i], &status, AT_SYMLINK_NOFOLLOW) != 0) die("stat", names[i]);
    types[i] = S_ISDIR(status.st_mode) ? 1 : 0;
  }
  for (size_t i = 0; i < count; ++i) {
    if (types[i]) {
      if (mkdirat(to_dir, names[i], 0777) != 0 && errno != EEXIST) die("mkdir", names[i]);
      int from = openat(from_dir, names[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int to = openat(to_dir, names[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (from < 0 || to < 0) die("open folder", names[i]);
      copy_tree(from, to);
      close(from);
      close(to);
    } else {
      copy_file(from_dir, to_dir, names[i]);
    }
    free(names[i]);
  }
  free(names);
  free(types);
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
