/* The reference loops' listing: a folder's entries but "." and "..", each
   with whether it is a folder, in byte order of their names, as the host
   layer yields them; and the walk's steps they share. */
#ifndef BOOTSTRAP_BENCH_SORTED_LISTING_H
#define BOOTSTRAP_BENCH_SORTED_LISTING_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Says what failed and ends the program: each loop defines its own. */
static void die(const char *what, const char *name);

/* die for a call that gives its error as its result (pthread's). */
static inline void die_with(int code, const char *what, const char *name) {
  errno = code;
  die(what, name);
}

/* A listed entry: its name, and whether it is a folder. */
struct entry {
  char *name;
  int folder;
};

static int by_name(const void *a, const void *b) {
  return strcmp(((const struct entry *)a)->name, ((const struct entry *)b)->name);
}

/* The entries of the folder dir, sorted; *count of them. The caller frees
   each name and the array. */
static struct entry *list_sorted(int dir, size_t *count) {
  int listing = dup(dir);
  DIR *stream = listing >= 0 ? fdopendir(listing) : NULL;
  if (stream == NULL) die("list", "folder");
  size_t room = 64;
  *count = 0;
  struct entry *entries = malloc(room * sizeof *entries);
  if (entries == NULL) die("list", "folder");
  struct dirent *read;
  while ((read = readdir(stream)) != NULL) {
    if (strcmp(read->d_name, ".") == 0 || strcmp(read->d_name, "..") == 0) continue;
    if (*count == room) {
      room *= 2;
      entries = realloc(entries, room * sizeof *entries);
      if (entries == NULL) die("list", "folder");
    }
    int folder = read->d_type == DT_DIR;
    if (read->d_type == DT_UNKNOWN) {
      /* The file system does not say: its status does. */
      struct stat status;
      if (fstatat(dir, read->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) die("stat", read->d_name);
      folder = S_ISDIR(status.st_mode);
    }
    entries[*count].name = strdup(read->d_name);
    if (entries[*count].name == NULL) die("list", "folder");
    entries[(*count)++].folder = folder;
  }
  closedir(stream);
  qsort(entries, *count, sizeof *entries, by_name);
  return entries;
}

/* Makes the folder name in the destination folder to_dir where it is
   missing, and opens it and the source folder name of from_dir: the pair
   that a loop's walk goes down into. */
static void enter_folder(int from_dir, int to_dir, const char *name, int *from, int *to) {
  if (mkdirat(to_dir, name, 0777) != 0 && errno != EEXIST) die("mkdir", name);
  *from = openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *to = openat(to_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*from < 0 || *to < 0) die("open folder", name);
}

/* Copies the data of from into to, from where each file's offset stands;
   the bytes copied. */
static off_t copy_data(int from, int to, const char *name) {
  off_t size = 0;
  for (;;) {
    ssize_t copied = copy_file_range(from, NULL, to, NULL, 1 << 20, 0);
    if (copied < 0) die("copy_file_range", name);
    if (copied == 0) return size;
    size += copied;
  }
}

#endif /* BOOTSTRAP_BENCH_SORTED_LISTING_H */
