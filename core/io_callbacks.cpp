/*
 * Serves the transfer engine's open, read, write, seek and close calls on two kinds of stream: a C
 * stream for a plain file and a libkarst stream for a merged container. An open call wraps the
 * stream and its start offset in a heap handle; later calls pick the stream type from the handle's
 * kind and count offsets from that start. On the sending side a container is assembled at open
 * from the session's records, read under the context's mutex. A receive open needs a file that
 * exists already, so IO_Create comes first. IO_Close frees the handle.
 */
#include "core/io_callbacks.h"

#include "karst.h"

#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

// Frees the records without taking the mutex, so no callback or other thread may still be using
// the context.
SmallFileContext::~SmallFileContext()
{
    qDeleteAll(files);
    files.clear();
}

// Only the pointers are copied. A record appended twice would be deleted twice, and the caller
// must not free one after this call.
void SmallFileContext::Append(const QList<SFile*>& records)
{
    QMutexLocker locker(&mutex);
    files.append(records);
}

int SmallFileContext::RemoveContainer(const QString& containerPath)
{
    QMutexLocker locker(&mutex);
    int removed = 0;
    // Runs from the end because takeAt closes the gap: with matches at 1 and 2, removing 2 first
    // leaves index 1 valid.
    for (int i = files.size() - 1; i >= 0; --i) {
        if (files.at(i)->combination_fname == containerPath) {
            delete files.takeAt(i);
            ++removed;
        }
    }
    return removed;
}

void SmallFileContext::SetDownloadDir(const QString& dir)
{
    QMutexLocker locker(&mutex);
    downloadDir = dir;
}

int SmallFileContext::Size()
{
    QMutexLocker locker(&mutex);
    return files.size();
}

namespace {

struct IOHandle {
    void* stream = nullptr;  // FILE*, or mfile* for a merged container
    // Position in the stream that counts as offset 0 for seeks; the open calls refuse a negative
    // one.
    int64_t base = 0;
    int32_t kind = 0;
};

bool IsContainer(const IOHandle* h)
{
    return h->kind == kMergedContainerKind;
}

// A UTF-8 text into a libkarst path field. Refuses a text that does not fit:
// a shortened path would name another file.
bool CopyField(char* field, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // A length equal to the field size is refused too, since the NUL needs a byte. An embedded NUL
    // would end the text early for a C reader.
    if (bytes.size() >= KARST_PATH_MAX || bytes.contains('\0'))
        return false;
    std::memcpy(field, bytes.constData(), static_cast<size_t>(bytes.size()));
    field[bytes.size()] = '\0';
    return true;
}

bool CopyField(char* field, const char* text)
{
    const size_t n = std::strlen(text);
    if (n >= KARST_PATH_MAX)
        return false;
    std::memcpy(field, text, n + 1);
    return true;
}

// A failed allocation gives null instead of an exception, so the caller, which still owns the
// stream then, can close it.
void* NewHandle(void* stream, int64_t base, int kind)
{
    auto* h = new (std::nothrow) IOHandle;
    if (h == nullptr)
        return nullptr;
    h->stream = stream;
    h->base = base;
    h->kind = kind;
    return h;
}

// The handle of an open plain stream; the stream is closed when no handle
// can be made.
void* PlainHandle(FILE* fp, int64_t offset, int kind)
{
    if (fp == nullptr)
        return nullptr;
    void* h = NewHandle(fp, offset, kind);
    if (h == nullptr)
        std::fclose(fp);
    return h;
}

// The handle of an opened merged-file handle, sought to the offset.
void* ContainerHandle(mfile* mf, int64_t offset)
{
    if (mf == nullptr)
        return nullptr;
    void* h = nullptr;
    // The seek comes before the handle is made, so a failed seek and a failed allocation both end
    // in the one mfclose below.
    if (mfseek(mf, static_cast<uint64_t>(offset)) == 0)
        h = NewHandle(mf, offset, kMergedContainerKind);
    if (h == nullptr)
        mfclose(mf);
    return h;
}

FILE* OpenPlainAt(const char* path, const char* mode, int64_t offset)
{
    if (offset < 0)
        return nullptr;
    FILE* fp = std::fopen(path, mode);
    if (fp == nullptr)
        return nullptr;
    // Seeking past the end of a regular file succeeds; reads from there then return 0 bytes.
    if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        std::fclose(fp);
        return nullptr;
    }
    return fp;
}

// A received file keeps exactly the bytes before the offset: what follows
// is written anew, so a longer file of an earlier attempt must not leave
// its tail behind.
bool CutAfter(int fd, int64_t offset)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return false;
    // A shorter file is left alone, because ftruncate would lengthen it. With offset 4096, a file
    // of 10000 bytes is cut to 4096 and one of 1000 bytes keeps its 1000.
    if (st.st_size > offset && ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return false;
    return true;
}

bool CutFileAfter(const char* path, int64_t offset)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link's
    // target is not cut.
    const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = CutAfter(fd, offset);
    close(fd);
    return ok;
}

bool SeekStream(IOHandle* h, int64_t offset)
{
    // Compares by subtraction, because base + offset could overflow before it was checked.
    if (offset < 0 || h->base > std::numeric_limits<int64_t>::max() - offset)
        return false;
    // A stream opened at 4096 and asked for offset 100 goes to 4196.
    const int64_t at = h->base + offset;
    if (IsContainer(h))
        return mfseek(static_cast<mfile*>(h->stream), static_cast<uint64_t>(at)) == 0;
    return fseeko(static_cast<FILE*>(h->stream), static_cast<off_t>(at), SEEK_SET) == 0;
}

int ReadStream(IOHandle* h, void* buffer, int length)
{
    if (buffer == nullptr || length < 0)
        return -1;
    if (IsContainer(h))
        return mfread(buffer, 1, static_cast<size_t>(length), static_cast<mfile*>(h->stream));
    FILE* fp = static_cast<FILE*>(h->stream);
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(length), fp);
    // An error counts only when nothing was read. Bytes read before it are returned as a short
    // count, and a plain end of file gives 0.
    if (n == 0 && length > 0 && std::ferror(fp))
        return -1;
    return static_cast<int>(n);
}

int WriteStream(IOHandle* h, const void* data, int length)
{
    if (data == nullptr || length < 0)
        return -1;
    if (IsContainer(h))
        return mfwrite(data, 1, static_cast<size_t>(length), static_cast<mfile*>(h->stream));
    FILE* fp = static_cast<FILE*>(h->stream);
    const size_t n = std::fwrite(data, 1, static_cast<size_t>(length), fp);
    // A partial write returns its count, so the caller must compare it with length. Only a write
    // that stores nothing of a non-empty buffer is a failure.
    if (n < static_cast<size_t>(length) && n == 0)
        return -1;
    return static_cast<int>(n);
}

// Catches a null handle but not one already closed: IO_Close frees the memory, so a handle must
// not be used after it.
IOHandle* Usable(void* handle)
{
    auto* h = static_cast<IOHandle*>(handle);
    return (h != nullptr && h->stream != nullptr) ? h : nullptr;
}

}  // namespace

extern "C" {

// Makes an empty file and, if needed, its folder. A path that exists already counts as success and
// keeps its content, which lets a resumed transfer go on from its offset.
int IO_Create(const char* path, int mode, int64_t /*size*/, void* /*ctx*/)
{
    if (path == nullptr || *path == '\0')
        return -1;
    char folder[512] = {0};
    if (std::strlen(path) >= sizeof folder)
        return -1;
    file_path(path, folder, sizeof folder);
    if (folder[0] != '\0' && isdir(folder) != 1 && folder_touch(folder, 0755) != 0)
        return -1;
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as existing here; the plain
    // receive open then refuses it.
    if (lstat(path, &st) == 0)
        return 0;
    // Only the permission bits of a mode that came from the other side.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode) & 0777);
    // O_EXCL covers the gap since the lstat: if the path appeared in between, the result is the
    // same success as above.
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    close(fd);
    return 0;
}

int IO_Delete(const char* path, void* /*ctx*/)
{
    if (path == nullptr)
        return -1;
    return std::remove(path) == 0 ? 0 : -1;
}

int IO_Stat(const char* path, int64_t* size, void* /*ctx*/)
{
    if (path == nullptr || size == nullptr)
        return -1;
    // The size is found by seeking to the end, so the file must be readable, not merely present.
    // When it cannot be opened, *size stays as it was.
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr)
        return -1;
    const int rc = fseeko(fp, 0, SEEK_END);
    if (rc == 0) {
        const off_t end = ftello(fp);
        if (end >= 0)
            *size = static_cast<int64_t>(end);
    }
    std::fclose(fp);
    return rc == 0 ? 0 : -1;
}

void* IO_Open_Send(const char* path, int kind, int64_t offset, void* ctx)
{
    if (path == nullptr)
        return nullptr;
    if (kind != kMergedContainerKind) {
        return PlainHandle(OpenPlainAt(path, "rb", offset), offset, kind);
    }
    auto* context = static_cast<SmallFileContext*>(ctx);
    if (context == nullptr || offset < 0)
        return nullptr;
    const QString container = QString::fromUtf8(path);
    // The members go straight into the stream's own list: no 1 KiB record
    // per member and no copy of them at the open.
    mfile_list* members = mfile_list_create();
    if (members == nullptr)
        return nullptr;
    {
        // Held while the records are read, so RemoveContainer on another thread cannot free one in
        // the middle of the loop.
        QMutexLocker locker(&context->mutex);
        for (const SFile* f : context->files) {
            if (f->combination_fname != container)
                continue;
            // A text cut at a NUL or at the length limit would name another
            // file: the list refuses the latter, this the former.
            const QByteArray local = f->file_abs.toUtf8();
            const QByteArray name = f->file_path.toUtf8();
            if (local.contains('\0') || name.contains('\0') ||
                mfile_list_add(members, local.constData(), name.constData(), f->file_size,
                               f->file_mode) != 0) {
                // One refused member fails the whole open, since leaving it out would change the
                // merged stream. The locker releases the mutex on this return as well.
                mfile_list_free(members);
                return nullptr;
            }
        }
    }
    return ContainerHandle(mfopen_list(members), offset);
}

void* IO_Open_Receive(const char* path, int kind, int64_t offset, void* ctx)
{
    if (path == nullptr || offset < 0)
        return nullptr;
    if (kind != kMergedContainerKind) {
        // Written in place, never through a link planted at the path.
        const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        FILE* fp = fdopen(fd, "rb+");
        // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it
        // along with the stream.
        if (fp == nullptr) {
            close(fd);
            return nullptr;
        }
        if (!CutAfter(fileno(fp), offset) || fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
            std::fclose(fp);
            return nullptr;
        }
        return PlainHandle(fp, offset, kind);
    }
    auto* context = static_cast<SmallFileContext*>(ctx);
    mfile_info info;
    std::memset(&info, 0, sizeof info);
    info.type = MFILE_TYPE_PLAIN;
    if (!CopyField(info.path, path))
        return nullptr;
    if (context != nullptr) {
        QMutexLocker locker(&context->mutex);
        if (!CopyField(info.path2, context->downloadDir))
            return nullptr;
    }
    // Comes after both path fields are accepted, so a refused path or folder leaves the file
    // uncut, and before mfopen opens the file by path.
    if (!CutFileAfter(path, offset))
        return nullptr;
    return ContainerHandle(mfopen(&info, "rb+"), offset);
}

int IO_Close(void* handle, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    if (h == nullptr)
        return -1;
    // fclose writes out buffered data, so a full disk may show up only here. The handle is freed
    // even when closing fails, so a close cannot be retried.
    const int rc = IsContainer(h) ? mfclose(static_cast<mfile*>(h->stream))
                                  : (std::fclose(static_cast<FILE*>(h->stream)) == 0 ? 0 : -1);
    delete h;
    return rc;
}

int IO_Read(void* handle, void* buffer, int length, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    return h == nullptr ? -1 : ReadStream(h, buffer, length);
}

int IO_Write(void* handle, const void* data, int length, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    return h == nullptr ? -1 : WriteStream(h, data, length);
}

// The origin argument is ignored: offset is counted from the handle's base whatever is passed.
int IO_Seek(void* handle, int64_t offset, int /*origin*/, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    return (h != nullptr && SeekStream(h, offset)) ? 0 : -1;
}

// Seek and read are two steps without a lock and they move the shared position, so calls on one
// handle must not overlap.
int IO_ReadAt(void* handle, int64_t offset, void* buffer, int length, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    if (h == nullptr || !SeekStream(h, offset))
        return -1;
    return ReadStream(h, buffer, length);
}

int IO_WriteAt(void* handle, int64_t offset, const void* data, int length, void* /*ctx*/)
{
    IOHandle* h = Usable(handle);
    // The seek also meets the C rule that a stream opened for update needs repositioning between a
    // read and a following write.
    if (h == nullptr || !SeekStream(h, offset))
        return -1;
    return WriteStream(h, data, length);
}

}  // extern "C"

// Any side other than HLVC_SIDE_SEND gets the receiving open. The table keeps the bare context
// pointer, so the context must outlive its use.
IOCallbackTable MakeIOCallbackTable(int side, SmallFileContext* context)
{
    IOCallbackTable t;
    std::memset(&t, 0, sizeof t);
    t.Create = IO_Create;
    t.Delete = IO_Delete;
    t.Stat = IO_Stat;
    t.Open = side == HLVC_SIDE_SEND ? IO_Open_Send : IO_Open_Receive;
    t.Close = IO_Close;
    t.Read = IO_Read;
    t.Write = IO_Write;
    t.Seek = IO_Seek;
    t.ReadAt = IO_ReadAt;
    t.WriteAt = IO_WriteAt;
    t.context = context;
    return t;
}
