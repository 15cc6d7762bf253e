// file: every file-system operation of the system: paths beside the executable,
// lexical path normalisation, whole-file and block I/O, range cut and insert,
// copies, removal, listings and size/time/space queries.
// Ownership: heap texts and lists returned here belong to the caller (free() them,
// lists with file_list_plain_free). file_here and file_sub return per-thread static
// buffers of FILE_PATH_MAX that the next call on the same thread overwrites.
// Removal and copying never follow a symbolic link found inside a tree.
// Created data files get mode 0600, created directories 0755.
//
// Files from outside (tables, configuration, anything a person can replace) are opened with
// file_open_regular: non-blocking, so a FIFO cannot hang the caller, and kept only when fstat on
// the open descriptor says regular file. A symbolic link is followed (a site may keep its files
// on another partition and link them into place), and what it names must be such a file; trees
// that others write (project files) refuse a link with FILE_OPEN_NOFOLLOW. file_read and
// file_read_ex read that way. file_solid_write replaces the file a link names, keeping the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct stat;

#define FILE_PATH_MAX 4096

// Entry types, shared with the directory entry type numbers.
#define FILE_TYPE_DIR  4
#define FILE_TYPE_FILE 8

// Failures of file_open_regular and file_read_ex (errno tells more for OPEN and IO).
#define FILE_ERR_OPEN -1  // cannot be opened: missing, no permission (errno)
#define FILE_ERR_TYPE -2  // not a regular file: a FIFO, a directory, a device, a socket
#define FILE_ERR_IO   -3  // an I/O error after opening (errno)
#define FILE_ERR_LINK -4  // the last component is a symbolic link (FILE_OPEN_NOFOLLOW)
#define FILE_ERR_SIZE -5  // larger than the reader takes

// Flags of file_open_regular and file_read_ex.
#define FILE_OPEN_NOFOLLOW 1  // refuse a symbolic link as the last component
#define FILE_OPEN_WRITE    2  // for reading and writing
// For reading and appending; a missing file is made 0600, never through a dangling link (whose
// file may be on a disk not mounted now): that gives FILE_ERR_OPEN with ENOENT.
#define FILE_OPEN_APPEND   4
// The caller checked the file under this name before and knows the name was not changed since
// (a directory watch says so): no fstat, st is left as it is. A file written every few seconds
// is then one system call cheaper.
#define FILE_OPEN_KNOWN    8

// Sort kinds of file_enum_sort_ex.
enum {
    FILE_SORT_PATH_ASC = 0,
    FILE_SORT_PATH_DSC = 1,
    FILE_SORT_MOD_ASC = 2,
    FILE_SORT_MOD_DSC = 3,
    FILE_SORT_SIZE_ASC = 4,
    FILE_SORT_SIZE_DSC = 5,
};

// Walk callback: entry name and full path ("dir/name"); non-zero stops the walk.
typedef int (*file_enum_cb)(const char *name, const char *path);

// ---- path texts (no file-system access unless stated) ----
const char *file_name(const char *path);
const char *file_ext(const char *path);  // "" when the last component has no extension
char *file_title(char *path);            // cuts the extension in place
char *file_title_copy(const char *path);
char *file_dir(const char *path);  // none when there is no "/"
char *file_parent(char *path);     // cuts in place at the last "/"
char *file_parent_copy(const char *path);
char *file_subpath(const char *dir, const char *rel);    // none for ".." or overflow
const char *file_sub(const char *dir, const char *rel);  // per-thread static buffer
int file_exists_in_dir(const char *dir, const char *rel);
char *file_realpath(const char *path, char *out);  // out needs strlen(path)+1
const char *file_here(const char *name);           // per-thread static buffer
char *file_exedir(const char *name);
int file_exefile(char *out);  // out: FILE_PATH_MAX
int file_exepath(char *out);  // out: FILE_PATH_MAX
size_t file_get_cmdline(char *buf, size_t size);
const char *file_get_arg_value(const char *cmdline, size_t len, const char *name, int index);
char *file_next_name(const char *path);

// ---- queries ----
int file_exists(const char *path);
int file_direxists(const char *path);
int file_pathexists(const char *path);
int file_isdir(const char *path);
int file_isfile(const char *path);
int file_type(const char *path);
mode_t file_mode(const char *path);
int64_t file_size(const char *path);
int64_t file_fdsize(int fd);
int64_t file_size_fd(int fd);
int64_t file_modified(const char *path);
int64_t file_created(const char *path);
int64_t file_dirsize(const char *dir);
int64_t file_freespace(const char *path);
int file_dirempty(const char *dir);
int file_dir_count(const char *dir);
// 1 when size, modification time (full precision) or inode changed since the last call.
int file_changed(const char *path);
void file_change_init(void);
void file_change_free(void);

// ---- reading and writing; -3 means an I/O error after opening ----
// A read-only descriptor (O_CLOEXEC, O_NONBLOCK: reads of a regular file are not affected;
// read-write with FILE_OPEN_WRITE or FILE_OPEN_APPEND) of a regular file, or FILE_ERR_OPEN, FILE_ERR_LINK or FILE_ERR_TYPE; st, when given, gets its
// status. The caller closes the descriptor.
int file_open_regular(const char *path, int flags, struct stat *st);
// The same for a name relative to an open directory (openat); AT_FDCWD for the working one.
int file_open_regular_at(int dir_fd, const char *name, int flags, struct stat *st);
// Closes the descriptors, sorted in place: a run of consecutive numbers takes one call where the
// kernel can (close_range), each one a call of its own otherwise. Every number must be open and
// the caller's: a run closes exactly the numbers given.
void file_close_set(int *fds, uint32_t n);
// The text for a FILE_ERR_* code ("not a regular file"; for OPEN and IO the errno text).
const char *file_strerror(int code, int sys_errno);
// The whole file through file_open_regular with a NUL after the last byte; none with *len 0
// for an empty file (*rc 0) or a failure (*rc FILE_ERR_*, errno kept). len and rc may be null.
char *file_read_ex(const char *path, int64_t *len, int flags, int *rc);
// file_read_ex without flags: a FIFO or a device is not read, a link is followed.
char *file_read(const char *path, int64_t *len);
char *file_read_text(const char *path);
int64_t file_write(const char *path, const void *data, int64_t len);
int file_create(const char *path);
int64_t file_append(const char *path, const void *data, int64_t len);
int64_t file_save(const char *path, const void *data, int64_t len);
// Atomic replace: -1 none path, -2 stale temporary not removable, -3 short write or
// flush failure, -4 temporary not creatable (or a link that cannot be resolved), -6 rename
// failed. The target keeps its old content on every failure and never stops existing. For a
// symbolic link the file it names is replaced, beside itself, and the link stays.
int64_t file_solid_write(const char *path, const void *data, int64_t len);
// The path of the file that path names after following final symbolic links (relative ones
// from their own directory), in out (FILE_PATH_MAX); path itself when it is no link, also a
// dangling target. 0, or -1 for a loop or a path too long.
int file_link_target(const char *path, char *out);
int64_t file_write_block(const char *path, int64_t offset, const void *data, int64_t len);
int64_t file_read_block(const char *path, int64_t offset, void *buf, int64_t size);
int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len);
// Cuts [offset, offset+len) out of the file: 0, -1 open failed, -2 bad arguments, -3 I/O.
int file_trunc(const char *path, int64_t offset, int64_t len, int64_t chunk);
// The same on a descriptor open for reading and writing (not closed): -2 also for a bad one.
int file_trunc_fd(int fd, int64_t offset, int64_t len, int64_t chunk);
int file_set_modified(const char *path, int64_t seconds);

// ---- directories, copies, moves and removal ----
int file_mkpath(const char *path, mode_t mode);  // mode 0 = 0755
int file_mkfilepath(const char *path, mode_t mode);
int file_mksubpath(const char *dir, const char *rel, mode_t mode);
int file_copy_file(const char *src, const char *dst, int overwrite);
int file_copy_dir(const char *src, const char *dst, int overwrite);  // 0 or first errno
int file_copy_path(const char *src, const char *dst, int overwrite);
int file_copy_to_dir(const char *src, const char *dir, int overwrite);
char *file_clone(const char *path);
int file_move(const char *from, const char *to);
int file_remove_file(const char *path);
int file_remove_dir_content(const char *dir);
int file_remove_dir(const char *dir);
void file_remove(const char *path);
int64_t file_remove_empty_dirs(const char *dir);
int64_t file_remove_empty_subdirs(const char *dir);

// ---- listing (names starting with "." skipped) ----
int file_enum_ex(const char *dir, int type, file_enum_cb cb);
int file_enum(const char *dir, file_enum_cb cb);
int file_enum_dir(const char *dir, file_enum_cb cb);
int file_enum_file(const char *dir, file_enum_cb cb);
int file_enum_sort_ex(const char *dir, int type, int sort, file_enum_cb cb);
int file_enum_sort(const char *dir, int sort, file_enum_cb cb);
int file_enum_dir_sort(const char *dir, int sort, file_enum_cb cb);
int file_enum_file_sort(const char *dir, int sort, file_enum_cb cb);
// qsort comparisons over two `const char *` path elements.
int file_sort_cb_cstring_cmp_asc(const void *a, const void *b);
int file_sort_cb_cstring_cmp_dsc(const void *a, const void *b);
int file_sort_cb_mod_cmp_asc(const void *a, const void *b);
int file_sort_cb_mod_cmp_dsc(const void *a, const void *b);
int file_sort_cb_size_cmp_asc(const void *a, const void *b);
int file_sort_cb_size_cmp_dsc(const void *a, const void *b);
int file_enum_recursively(const char *dir, int type, file_enum_cb cb);
void file_list_plain_ex(const char *dir, int files, int dirs, char ***list, int *count, int *cap);
char **file_list_plain(const char *dir, int *count);
char **file_list_plain_dirs(const char *dir, int *count);
char **file_list_plain_files(const char *dir, int *count);
void file_list_plain_free(char **list, int count);
int file_compare_files(const char *a, const char *b);
int file_compare_dirs(const char *a, const char *b);
