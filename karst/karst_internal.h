/* Internal declarations of libkarst.
 *
 * Every exported function is defined under a hidden k_ name and exported as
 * an alias of it; the library calls only the k_ names.  A program that
 * defines its own function with an exported name (the client carries its
 * own build of some path helpers) therefore replaces only its own calls,
 * never the library's.
 */
#ifndef KARST_INTERNAL_H
#define KARST_INTERNAL_H

#include "karst.h"

#define KARST_HIDDEN __attribute__((visibility("hidden")))
#define KARST_ALIAS(name) extern __typeof__(k_##name) name __attribute__((alias("k_" #name)))

/* Working buffer of the path helpers: paths of up to 511 bytes. */
#define KARST_BUF KARST_PATH_MAX

KARST_HIDDEN int k_path_format(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_path_addPrefix(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_path_addSuffix(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_path_removePrefix(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_path_removeSuffix(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_file_path(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_file_name(const char *src, char *dst, size_t size);
KARST_HIDDEN int k_isdir(const char *path);
KARST_HIDDEN int k_folder_access(const char *path);
KARST_HIDDEN int k_file_access(const char *path);
KARST_HIDDEN int k_folder_touch(const char *path, int mode);
KARST_HIDDEN int k_file_touch(const char *path, int mode);
KARST_HIDDEN int k_file_rename(const char *oldpath, const char *newpath);
KARST_HIDDEN int k_file_remove(const char *path);
KARST_HIDDEN FILE *k_file_open(const char *path, const char *mode);
KARST_HIDDEN int k_file_allocate(const char *path);
KARST_HIDDEN int k_file_mode(const char *path, int *mode);
KARST_HIDDEN int k_file_size(const char *path, uint64_t *size);
KARST_HIDDEN int k_file_lasttime_write(const char *path, int64_t *mtime);
KARST_HIDDEN int k_file_uniqueName(const char *src, char *dst, size_t size);

KARST_HIDDEN void k_tlv_init(tlv *e);
KARST_HIDDEN void k_tlv_clear(tlv *e);
KARST_HIDDEN int k_tlv_set(tlv *e, uint16_t tag, const void *value, int length);
KARST_HIDDEN int k_tlv_set_string(tlv *e, uint16_t tag, const char *text);
KARST_HIDDEN int k_tlv_put(const tlv *e, void *out, int avail);
KARST_HIDDEN int k_tlv_append(const tlv *e, void *buf, int avail, int index);
KARST_HIDDEN int k_tlv_raw_put(void *out, int avail, uint16_t tag, const void *value, int length);
KARST_HIDDEN int k_tlv_raw_append(void *buf, int avail, uint16_t tag, const void *value,
                                  int length, int index);
KARST_HIDDEN int k_tlv_parse(tlv *e, const void *buf, int avail);
KARST_HIDDEN int k_tlv_raw_parse(tlv *e, const void *buf, int bufsize, int index);

KARST_HIDDEN threadpoll *k_threadpoll_create(int min_threads, int max_threads, int queue_capacity);
KARST_HIDDEN int k_threadpoll_add_task(threadpoll *pool, threadpoll_task fn, void *arg);
KARST_HIDDEN int k_threadpoll_destroy(threadpoll *pool);
KARST_HIDDEN int k_threadpoll_free(threadpoll *pool);
KARST_HIDDEN void *k_worker_thread(void *pool);
KARST_HIDDEN void *k_manager_thread(void *pool);

KARST_HIDDEN uint64_t k_mfile_get_size(const mfile_item *items, uint32_t count);
KARST_HIDDEN mfile *k_mfopen(const mfile_info *info, const char *mode);
KARST_HIDDEN int k_mfseek(mfile *f, uint64_t offset);
KARST_HIDDEN int k_mfread(void *buf, size_t size, size_t count, mfile *f);
KARST_HIDDEN int k_mfwrite(const void *data, size_t size, size_t count, mfile *f);
KARST_HIDDEN int k_mfclose(mfile *f);
KARST_HIDDEN int k_mfile_unzip(const char *path, int64_t available, const char *dest_folder);
KARST_HIDDEN int k_mfile_unzip_init(void);
KARST_HIDDEN int k_mfile_unzip_stop(void);
KARST_HIDDEN int k_is_cancel(void);
KARST_HIDDEN void k_thread_unzip(void *arg);
KARST_HIDDEN mfile_list *k_mfile_list_create(void);
KARST_HIDDEN void k_mfile_list_free(mfile_list *list);
KARST_HIDDEN int k_mfile_list_add(mfile_list *list, const char *local_path, const char *name, uint64_t size,
                                  int32_t attr);
KARST_HIDDEN int k_mfile_list_add_folder(mfile_list *list, const char *folder, const char *prefix);
KARST_HIDDEN uint32_t k_mfile_list_count(const mfile_list *list);
KARST_HIDDEN uint64_t k_mfile_list_size(const mfile_list *list);
KARST_HIDDEN int k_mfile_list_get(const mfile_list *list, uint32_t i, mfile_item *out);
KARST_HIDDEN mfile *k_mfopen_list(mfile_list *list);

/* The running flag of a handle, read under its mutex (1 for a null handle). */
KARST_HIDDEN int k_mfile_running(mfile *f);

#endif
