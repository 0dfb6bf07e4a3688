/*
 * Checks the JSON layer between the client's structs and the server's REST bodies, in both
 * directions. The builder half compares text after Compact has parsed it and printed it again, so
 * spacing does not matter but key order does. The parser half first fills a record with a junk
 * byte: an expected zero then proves that the parser wrote it, and a surviving junk byte proves
 * that the record was left alone. Lists are checked for being appended to, not replaced.
 */
#include "core/base/rest_json.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The builders print the formatted form; compare them by structure and key
// order through an unformatted print.
std::string Compact(const std::string& json)
{
    cJSON* j = cJSON_Parse(json.c_str());
    // A parse failure becomes a marker text, so a builder that prints broken JSON shows up as a
    // readable mismatch and not as a null handed to the printer.
    if (j == nullptr)
        return "<not json>";
    char* p = cJSON_PrintUnformatted(j);
    std::string out(p);
    // The printed text is a separate allocation from the tree, so it is copied into out first and
    // then both are released.
    cJSON_free(p);
    cJSON_Delete(j);
    return out;
}

AppSession Session()
{
    // The app_key text occurs in no other field, which lets the builder test search the whole
    // output for it.
    AppSession s;
    s.token = "tok";
    s.os_type = 2;
    s.os_detail = "Darwin21.6.0";
    s.app_version = "1.0.14";
    s.app_id = "{D208FB86-0DFB-4879-8FB0-599BDDB9FF79}";
    s.app_key = "SECRETKEY";
    s.device_uuid = "UU";
    s.compatibility = 3;
    s.is_force = 0;
    return s;
}

TEST(RestJson, Builders)
{
    std::string out;
    AppSession s = Session();
    ASSERT_TRUE(AppSession2Json(s, out));
    EXPECT_NE(out.find('\n'), std::string::npos);  // formatted form
    EXPECT_EQ(Compact(out),
              "{\"os_type\":\"macos\",\"os_detail\":\"Darwin21.6.0\",\"app_version\":\"1.0.14\","
              "\"app_id\":\"{D208FB86-0DFB-4879-8FB0-599BDDB9FF79}\",\"app_key\":\"SECRETKEY\","
              "\"device_uuid\":\"UU\",\"compatibility\":3,\"is_force\":0}");
    // With the last argument true the key's value must not appear anywhere in the text.
    ASSERT_TRUE(AppSession2Json(s, out, true));
    EXPECT_EQ(out.find("SECRETKEY"), std::string::npos);
    // A number without a platform name is no error: the builder succeeds and leaves the os_type
    // key out.
    s.os_type = 7;
    ASSERT_TRUE(AppSession2Json(s, out));
    EXPECT_EQ(Compact(out).find("os_type"), std::string::npos);
    s.os_type = 0;
    ASSERT_TRUE(AppSession2Json(s, out));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(Compact(out).rfind("{\"os_type\":\"linux\",", 0), 0u);

    ASSERT_TRUE(DownloadOperation2Json(out));
    EXPECT_EQ(Compact(out), "{\"op\":\"download\"}");

    // The first argument picks op: 0 gives upload, 1 gives download, and 5 gives no op key at all.
    // with_segs is printed when the flag is true and left out otherwise, and an empty list still
    // prints as [].
    ASSERT_TRUE(FileIDList2Json(0, {"a", "b"}, false, out));
    EXPECT_EQ(Compact(out), "{\"op\":\"upload\",\"fileids\":[\"a\",\"b\"]}");
    ASSERT_TRUE(FileIDList2Json(1, {}, true, out));
    EXPECT_EQ(Compact(out), "{\"op\":\"download\",\"with_segs\":1,\"fileids\":[]}");
    ASSERT_TRUE(FileIDList2Json(5, {"x"}, false, out));
    EXPECT_EQ(Compact(out), "{\"fileids\":[\"x\"]}");

    ASSERT_TRUE(TransferInterrupt2Json("p1", "upload", -483, out));
    EXPECT_EQ(Compact(out),
              "{\"package_id\":\"p1\",\"operation\":\"upload\",\"errno\":-483,\"errmsg\":\"\"}");

    // An empty list is refused before out is touched, so the caller's old text survives.
    out = "kept";
    EXPECT_FALSE(DeletePkgID2Json({}, out));
    EXPECT_EQ(out, "kept");
    ASSERT_TRUE(DeletePkgID2Json({"p1", "p\"2"}, out));
    EXPECT_EQ(Compact(out), "[\"p1\",\"p\\\"2\"]");
}

TEST(RestJson, PackageRecord)
{
    // At 200 characters the title is longer than its field, which keeps the first 149 and a
    // terminator.
    const std::string title(200, 't');
    const std::string json = "{\"id\":\"p1\",\"project_id\":\"pr\",\"project_name\":\"Proj\",\"title\":\"" +
                             title + "\",\"notes\":7,\"create_at\":1700000000.9,\"files_num\":\"3\","
                             "\"files_num_file\":true,\"is_deleted\":0}";
    PackageStat_t p;
    std::memset(&p, 0xAB, sizeof p);
    int deleted = 0;
    ASSERT_TRUE(ParseJson2PkgInfo(deleted, json, &p));
    EXPECT_EQ(deleted, 0);
    EXPECT_STREQ(p.id, "p1");
    EXPECT_STREQ(p.project_name, "Proj");
    EXPECT_EQ(std::string(p.title), title.substr(0, 149));
    EXPECT_STREQ(p.notes, "");            // not a string: stays zero
    EXPECT_EQ(p.create_at, 1700000000);   // truncated
    EXPECT_EQ(p.size, 0);                 // missing
    EXPECT_EQ(p.files_num, 0);            // a string counts 0
    EXPECT_EQ(p.files_num_file, 1);       // true counts 1
    // Looks at a byte far behind the terminator: the array is zeroed throughout, not just ended at
    // its first byte.
    EXPECT_EQ(p.notes[449], 0);
}

TEST(RestJson, DeletedOrDisabledPackageFillsNothing)
{
    // 1.7 counts as deleted because it is cut to 1, like the fractional create_at above.
    for (const char* json : {"{\"id\":\"p\",\"is_disable\":true}", "{\"id\":\"p\",\"is_deleted\":1}",
                             "{\"id\":\"p\",\"is_deleted\":1.7}"}) {
        PackageStat_t p;
        std::memset(&p, 0x5A, sizeof p);
        int deleted = 0;
        EXPECT_FALSE(ParseJson2PkgInfo(deleted, json, &p)) << json;
        EXPECT_EQ(deleted, -1) << json;
        EXPECT_EQ(static_cast<unsigned char>(p.id[0]), 0x5A) << json;
    }
    int deleted = 0;
    PackageStat_t p;
    // Unreadable text fails too but leaves deleted at 0, so a caller can tell it from a deleted
    // package, which gives -1.
    EXPECT_FALSE(ParseJson2PkgInfo(deleted, "<html>", &p));
    EXPECT_EQ(deleted, 0);
    // A flag value of 2 does not count as deleted.
    EXPECT_TRUE(ParseJson2PkgInfo(deleted, "{\"is_deleted\":2}", &p));
}

TEST(RestJson, FileRecordCuts)
{
    const std::string abs(700, 'a');
    const std::string name(600, 'n');
    const std::string json = "{\"id\":\"f1\",\"composition\":4,\"name\":\"" + name +
                             "\",\"size\":1e20,\"abs_path\":\"" + abs +
                             "\",\"digest\":\"D\",\"mode\":420,\"package_id\":\"p1\","
                             "\"encryption_block_size\":-5}";
    FileStat_t f;
    std::memset(&f, 0xCD, sizeof f);
    ASSERT_TRUE(ParseJson2FileInfo(json, &f));
    EXPECT_STREQ(f.id, "f1");
    EXPECT_EQ(f.composition, 4);
    EXPECT_EQ(std::string(f.name), name.substr(0, 511));
    // 1e20 lies above the 64-bit maximum of about 9.22e18, where a plain cast from double has no
    // defined result.
    EXPECT_EQ(f.size, INT64_MAX);  // saturated, not undefined
    EXPECT_EQ(std::string(f.abs_path), abs.substr(0, 511));
    // The field is longer than 600 bytes, yet the path is cut at 511 characters and the rest stays
    // zero.
    EXPECT_EQ(f.abs_path[600], 0);
    EXPECT_EQ(f.mode, 420);
    EXPECT_EQ(f.encryption_block_size, -5);
    EXPECT_STREQ(f.package_id, "p1");
    EXPECT_STREQ(f.project_id, "");
    EXPECT_EQ(f.reserved0, 0);
    EXPECT_EQ(f.reserved1, 0);

    std::memset(&f, 0xCD, sizeof f);
    EXPECT_FALSE(ParseJson2FileInfo("not json", &f));
    EXPECT_EQ(static_cast<unsigned char>(f.id[0]), 0xCD);
}

TEST(RestJson, Lists)
{
    std::vector<FileStat_t> files(1);  // appended to, never cleared
    int total = -1;
    ASSERT_TRUE(ParseJson2FileList_with_totalNum("{\"total_num\":450,\"files\":[]}", &total, files));
    EXPECT_EQ(total, 450);
    EXPECT_EQ(files.size(), 1u);

    ASSERT_TRUE(ParseJson2FileList_with_totalNum(
        "{\"files\":[{\"id\":\"a\",\"digest\":\"X\"},{\"id\":\"b\"},5]}", &total, files));
    EXPECT_EQ(total, 450);  // no total_num: kept
    // One record was there before and the array adds three, the number 5 included.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_STREQ(files[1].digest, "X");
    EXPECT_STREQ(files[2].id, "b");
    EXPECT_STREQ(files[2].digest, "");
    EXPECT_STREQ(files[3].id, "");  // a non-object element: an all-zero record

    files.clear();
    // A null total is accepted, and a missing files array is a success that adds nothing.
    ASSERT_TRUE(ParseJson2FileList_with_totalNum("{\"total_num\":2}", nullptr, files));
    EXPECT_TRUE(files.empty());

    ASSERT_TRUE(ParseJson2FileList("[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"}]", files));
    EXPECT_EQ(files.size(), 3u);
    // The members of an object are read like array elements, in their order: 3 + 2 = 5.
    ASSERT_TRUE(ParseJson2FileList("{\"x\":{\"id\":\"o1\"},\"y\":{\"id\":\"o2\"}}", files));
    ASSERT_EQ(files.size(), 5u);
    EXPECT_STREQ(files[4].id, "o2");
    // A broken array is refused as a whole; the readable 1 at its start adds no record.
    EXPECT_FALSE(ParseJson2FileList("[1,", files));
    EXPECT_EQ(files.size(), 5u);
}

TEST(RestJson, ErrorValue)
{
    EXPECT_EQ(ParseJson2Error("{\"errno\":1147}"), 1147);
    EXPECT_EQ(ParseJson2Error("{\"errno\":0}"), 0);
    // 0 stands for a missing key, a root that is no object and unreadable text as well as for a
    // real 0, so it does not prove that the server reported success.
    EXPECT_EQ(ParseJson2Error("{}"), 0);
    EXPECT_EQ(ParseJson2Error("[{\"errno\":5}]"), 0);
    EXPECT_EQ(ParseJson2Error("oops"), 0);
    EXPECT_EQ(ParseJson2Error("{\"errno\":true}"), 1);
    EXPECT_EQ(ParseJson2Error("{\"errno\":\"12\"}"), 0);
}

}  // namespace
