// The engine's I/O callbacks on plain files and merged containers.
#include "core/io_callbacks.h"
#include "karst.h"
#include "test_dirs.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

namespace {

// The mask drops the file type but keeps set-id and sticky bits, which the creation test looks
// for. A failed stat also gives 0, so a test should know the file exists before it relies on the
// result.
mode_t ModeOf(const QString& path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QByteArray Utf8(const QString& s)
{
    return s.toUtf8();
}

// Each test gets its own folder and its own record context. The context is passed to every
// callback, but it only shapes the result for merged containers.
class IOCallbacksTest : public ::testing::Test {
protected:
    QString Make(const QString& name, const QByteArray& data)
    {
        const QString p = dir.file(name);
        WriteAll(p, data);
        return p;
    }
    TestDir dir;
    SmallFileContext ctx;
};

TEST_F(IOCallbacksTest, CreateMakesFoldersKeepsExistingFilesAndMasksTheMode)
{
    const QString path = dir.path() + "/a/b/c/new.bin";
    ASSERT_EQ(IO_Create(Utf8(path).constData(), 0640, 0, &ctx), 0);
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_EQ(QFileInfo(path).size(), 0);
    // This checks that no bit outside 0640 is set. It does not ask for exactly 0640, because the
    // process umask may take bits away.
    EXPECT_EQ(ModeOf(path) & 0640, ModeOf(path));
    // The owner needs full access to the created folders, or the file could not be placed inside
    // them.
    EXPECT_EQ(ModeOf(dir.path() + "/a/b") & 0700, 0700u);

    // Creating over an existing file succeeds and keeps its content, which a resumed transfer
    // depends on.
    WriteAll(path, "kept");
    EXPECT_EQ(IO_Create(Utf8(path).constData(), 0600, 0, &ctx), 0);
    EXPECT_EQ(ReadAll(path), "kept");

    // Bits beyond the permissions (set-id, sticky, file type) never reach
    // a received file.
    const QString odd = dir.file("odd.bin");
    ASSERT_EQ(IO_Create(Utf8(odd).constData(), 0104755 | 06000, 0, &ctx), 0);
    EXPECT_EQ(ModeOf(odd) & 07000, 0u);
    EXPECT_EQ(IO_Create(nullptr, 0644, 0, &ctx), -1);
}

TEST_F(IOCallbacksTest, StatDeleteAndNullArguments)
{
    const QString p = Make("s.bin", QByteArray(1234, 'x'));
    // -7 is a value no file size can have, so it shows whether a failed call wrote to the output.
    int64_t size = -7;
    EXPECT_EQ(IO_Stat(Utf8(p).constData(), &size, &ctx), 0);
    EXPECT_EQ(size, 1234);
    size = -7;
    EXPECT_EQ(IO_Stat(Utf8(dir.file("missing")).constData(), &size, &ctx), -1);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(IO_Stat(nullptr, &size, &ctx), -1);
    EXPECT_EQ(IO_Stat(Utf8(p).constData(), nullptr, &ctx), -1);
    EXPECT_EQ(IO_Delete(Utf8(p).constData(), &ctx), 0);
    EXPECT_FALSE(QFileInfo::exists(p));
    // The file is already gone, so a second delete is an error and not a silent success.
    EXPECT_EQ(IO_Delete(Utf8(p).constData(), &ctx), -1);
    EXPECT_EQ(IO_Delete(nullptr, &ctx), -1);
    char b[4];
    EXPECT_EQ(IO_Close(nullptr, &ctx), -1);
    EXPECT_EQ(IO_Read(nullptr, b, 4, &ctx), -1);
    EXPECT_EQ(IO_Write(nullptr, b, 4, &ctx), -1);
    EXPECT_EQ(IO_Seek(nullptr, 0, 0, &ctx), -1);
    EXPECT_EQ(IO_Open_Send(nullptr, 0, 0, &ctx), nullptr);
    EXPECT_EQ(IO_Open_Receive(nullptr, 0, 0, &ctx), nullptr);
}

TEST_F(IOCallbacksTest, PlainSendSeeksFromTheOpenOffset)
{
    QByteArray data;
    // Each byte holds its own position, so the value read tells where the read took place.
    for (int i = 0; i < 256; ++i)
        data.append(static_cast<char>(i));
    const QString p = Make("plain.bin", data);
    void* h = IO_Open_Send(Utf8(p).constData(), 0, 100, &ctx);
    ASSERT_NE(h, nullptr);
    unsigned char b[4];
    // This moves the position to 102. The seek by 10 below must still land on 110, not on 112.
    ASSERT_EQ(IO_Read(h, b, 2, &ctx), 2);
    EXPECT_EQ(b[0], 100);
    // Every seek counts from the open offset, whatever the origin says.
    ASSERT_EQ(IO_Seek(h, 10, 2, &ctx), 0);
    ASSERT_EQ(IO_Read(h, b, 1, &ctx), 1);
    EXPECT_EQ(b[0], 110);
    // Offsets here also count from the open offset: 100 + 150 is byte 250. An offset of 156 gives
    // 256, the file size, so that read returns 0.
    ASSERT_EQ(IO_ReadAt(h, 150, b, 4, &ctx), 4);
    EXPECT_EQ(b[0], 250);
    EXPECT_EQ(IO_ReadAt(h, 156, b, 4, &ctx), 0);  // at the end
    // Byte 99 exists in the file, but it lies before the open offset and may not be reached.
    EXPECT_EQ(IO_Seek(h, -1, 0, &ctx), -1);
    EXPECT_EQ(IO_Close(h, &ctx), 0);
    EXPECT_EQ(IO_Open_Send(Utf8(dir.file("none")).constData(), 0, 0, &ctx), nullptr);
}

TEST_F(IOCallbacksTest, ReceiveNeedsTheFileAndLeavesNoStaleTail)
{
    const QString p = Make("recv.bin", QByteArray(100, 'o'));
    // A fresh start of the transfer over an older, longer file.
    void* h = IO_Open_Receive(Utf8(p).constData(), 0, 0, &ctx);
    ASSERT_NE(h, nullptr);
    // Three bytes are written over a file of 100. The result is exactly "new", so the 97 old bytes
    // after it are gone.
    ASSERT_EQ(IO_Write(h, "new", 3, &ctx), 3);
    ASSERT_EQ(IO_Close(h, &ctx), 0);
    EXPECT_EQ(ReadAll(p), "new");

    // A resume keeps what came before the offset.
    h = IO_Open_Receive(Utf8(p).constData(), 0, 2, &ctx);
    ASSERT_NE(h, nullptr);
    // Opening at 2 keeps "ne" and W lands at index 2. The WriteAt offset 1 counts from the open
    // offset, so X lands at index 3, giving "neWX".
    ASSERT_EQ(IO_Write(h, "W", 1, &ctx), 1);
    ASSERT_EQ(IO_WriteAt(h, 1, "X", 1, &ctx), 1);
    ASSERT_EQ(IO_Close(h, &ctx), 0);
    EXPECT_EQ(ReadAll(p), "neWX");

    EXPECT_EQ(IO_Open_Receive(Utf8(dir.file("absent")).constData(), 0, 0, &ctx), nullptr);
    EXPECT_FALSE(QFileInfo::exists(dir.file("absent")));

    // A link at the path is refused for both kinds; its target is untouched.
    const QString target = Make("target.bin", "target");
    ASSERT_EQ(symlink(Utf8(target).constData(), Utf8(dir.file("link.bin")).constData()), 0);
    EXPECT_EQ(IO_Open_Receive(Utf8(dir.file("link.bin")).constData(), 0, 0, &ctx), nullptr);
    EXPECT_EQ(IO_Open_Receive(Utf8(dir.file("link.bin")).constData(), kMergedContainerKind, 0, &ctx), nullptr);
    EXPECT_EQ(ReadAll(target), "target");
}

TEST_F(IOCallbacksTest, ReceivedContainerIsOnePlainFile)
{
    const QString p = Make("container.part", QByteArray(50, 'z'));
    ctx.SetDownloadDir(dir.path());
    // On the receiving side the container kind is handled like a plain file: opening at 10 keeps
    // ten of the 50 old bytes, and the three new ones bring the file to 13.
    void* h = IO_Open_Receive(Utf8(p).constData(), kMergedContainerKind, 10, &ctx);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(IO_Write(h, "abc", 3, &ctx), 3);
    char b[4];
    EXPECT_EQ(IO_Read(h, b, 4, &ctx), 0);
    ASSERT_EQ(IO_Close(h, &ctx), 0);
    EXPECT_EQ(ReadAll(p), QByteArray(10, 'z') + "abc");
}

TEST_F(IOCallbacksTest, SentContainerIsTheMergedStreamOfItsRecords)
{
    const QString a = Make("m/a.txt", "alpha");
    const QString b = Make("m/b.txt", "bravo!");
    const QString container = dir.path() + "/pkg/merged-1";
    QList<SFile*> records;
    // Both records name the same container, which ties them into one stream. file_abs is where the
    // bytes are read from, while file_path is the name carried in the stream.
    for (const auto& [path, name, size] : {std::tuple<QString, QString, int>{a, "d/a.txt", 5},
                                           std::tuple<QString, QString, int>{b, "d/b.txt", 6}}) {
        auto* s = new SFile;
        s->file_abs = path;
        s->file_path = name;
        s->file_size = static_cast<uint64_t>(size);
        s->file_mode = 0644;
        s->combination_fname = container;
        records << s;
    }
    // This record belongs to a different container. It must not show up in the stream, and it must
    // still be there after the first container is removed.
    auto* other = new SFile;
    other->file_abs = a;
    other->file_path = "x";
    other->file_size = 5;
    other->combination_fname = container + "-other";
    records << other;
    ctx.Append(records);

    // The expected length is worked out separately from the same names and sizes, in the same
    // order as the records. The array is cleared first so that unused fields are zero.
    mfile_item items[2];
    std::memset(items, 0, sizeof items);
    std::strcpy(items[0].name, "d/a.txt");
    items[0].size = 5;
    std::strcpy(items[1].name, "d/b.txt");
    items[1].size = 6;
    const uint64_t total = mfile_get_size(items, 2);

    // Whole stream, and the same bytes read through an offset.
    void* h = IO_Open_Send(Utf8(container).constData(), kMergedContainerKind, 0, &ctx);
    ASSERT_NE(h, nullptr);
    // The 16 spare bytes let a stream that runs past the expected length show up as a larger
    // count.
    QByteArray whole(static_cast<int>(total) + 16, '\0');
    int got = 0;
    // Reading seven bytes at a time makes the reads cross from headers into data at uneven places,
    // so the stream has to keep its position between calls.
    for (int n; (n = IO_Read(h, whole.data() + got, 7, &ctx)) > 0;)
        got += n;
    EXPECT_EQ(got, static_cast<int>(total));
    whole.resize(got);
    EXPECT_TRUE(whole.contains("alpha"));
    EXPECT_TRUE(whole.contains("bravo!"));
    char buf[8];
    // A container opened for sending can only be read, since its content is put together from the
    // records.
    EXPECT_EQ(IO_Write(h, "no", 2, &ctx), -1);
    // The last record's data ends the stream, so the final six bytes are "bravo!".
    ASSERT_EQ(IO_ReadAt(h, got - 6, buf, 6, &ctx), 6);
    EXPECT_EQ(QByteArray(buf, 6), "bravo!");
    EXPECT_EQ(IO_Close(h, &ctx), 0);

    // Opening at the position where the data starts must skip the headers before it, as a resumed
    // send would.
    const int firstData = whole.indexOf("alpha");
    h = IO_Open_Send(Utf8(container).constData(), kMergedContainerKind, firstData, &ctx);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(IO_Read(h, buf, 5, &ctx), 5);
    EXPECT_EQ(QByteArray(buf, 5), "alpha");
    EXPECT_EQ(IO_Close(h, &ctx), 0);

    // Once the records are gone only the empty container's header is left.
    EXPECT_EQ(ctx.RemoveContainer(container), 2);
    h = IO_Open_Send(Utf8(container).constData(), kMergedContainerKind, 0, &ctx);
    ASSERT_NE(h, nullptr);
    char head[16];
    // Sixteen bytes are asked for, but an empty container consists of an 8-byte header only.
    EXPECT_EQ(IO_Read(h, head, 16, &ctx), 8);
    EXPECT_EQ(IO_Close(h, &ctx), 0);
    // The record of the other container is the one that stays.
    EXPECT_EQ(ctx.Size(), 1);

    // A member path that does not fit is refused, never shortened.
    auto* longName = new SFile;
    longName->file_abs = dir.path() + "/" + QString(600, 'q');
    longName->file_path = "long";
    longName->file_size = 1;
    longName->combination_fname = container;
    ctx.Append({longName});
    EXPECT_EQ(IO_Open_Send(Utf8(container).constData(), kMergedContainerKind, 0, &ctx), nullptr);
}

TEST_F(IOCallbacksTest, TablesNameTheirSide)
{
    const IOCallbackTable send = MakeIOCallbackTable(HLVC_SIDE_SEND, &ctx);
    const IOCallbackTable receive = MakeIOCallbackTable(HLVC_SIDE_RECEIVE, &ctx);
    EXPECT_EQ(send.Open, &IO_Open_Send);
    EXPECT_EQ(receive.Open, &IO_Open_Receive);
    // The table carries the context pointer, so ctx has to outlive any use of the table.
    EXPECT_EQ(send.context, &ctx);
    EXPECT_EQ(receive.WriteAt, &IO_WriteAt);
}

}  // namespace
