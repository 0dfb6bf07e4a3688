/*
 * Turns request data into JSON text for the server, and the server's answers into the transfer
 * library's fixed-size records. Builders assemble a cJSON tree owned by a Json pointer and finish
 * in Print; parsers go through Parse and then pull out members by key. The two list parsers share
 * AppendFiles, which fills one record per element through FillFile. No state is kept between
 * calls, and the tree is freed on return, so results are copied out of it first.
 */
#include "core/base/rest_json.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Deleting a root frees its children too, so a Json may hold only a root, not an item that already
// belongs to a tree.
struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

Json Parse(const std::string& text)
{
    return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

bool Print(const Json& root, std::string& out)
{
    // cJSON allocates this text itself, so it goes back through cJSON_free. out is assigned only
    // after success, which keeps it untouched on failure.
    char* printed = cJSON_Print(root.get());
    if (printed == nullptr)
        return false;
    out = printed;
    cJSON_free(printed);
    return true;
}

// Integer value of an item whatever its type: numbers as int (saturated),
// true as 1, everything else 0.
int IntOf(const cJSON* item)
{
    // A flag sent as true or as 1 reads the same, which ParseJson2PkgInfo relies on when it
    // compares with 1.
    if (cJSON_IsTrue(item))
        return 1;
    if (cJSON_IsNumber(item))
        return item->valueint;  // cJSON saturates at the int limits
    return 0;
}

// A number truncated toward zero into 64 bits; out of range saturates,
// non-numbers give 0.
int64_t Int64Of(const cJSON* item)
{
    if (!cJSON_IsNumber(item))
        return 0;
    const double v = std::trunc(item->valuedouble);
    // NaN compares false with both limits below, so it has to be caught before the cast.
    if (std::isnan(v))
        return 0;
    // As a double this literal is 2^63, the first value that no longer fits, hence >=. For example
    // 1e19 gives the int64_t maximum instead of an undefined cast.
    if (v >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Fills a text field when the key holds a string: the field is cleared
// and at most limit - 1 bytes are copied.
template <size_t N>
void TextInto(const cJSON* obj, const char* key, char (&field)[N], size_t limit = N)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // A missing key or a value of another type leaves the field alone. The callers zero the record
    // beforehand, so the field then reads as empty text.
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return;
    std::memset(field, 0, N);
    // One byte is kept for the terminator that memset has already written: a 64-byte field takes
    // at most 63 bytes of text.
    const size_t n = std::min(std::strlen(item->valuestring), std::min(limit, N) - 1);
    std::memcpy(field, item->valuestring, n);
}

// Unlike TextInto, a missing key overwrites the field, because IntOf gives 0 for a null item.
void IntInto(const cJSON* obj, const char* key, int32_t& field)
{
    field = IntOf(cJSON_GetObjectItemCaseSensitive(obj, key));
}

void Int64Into(const cJSON* obj, const char* key, int64_t& field)
{
    field = Int64Of(cJSON_GetObjectItemCaseSensitive(obj, key));
}

// abs_path keeps at most 511 bytes although its field is larger.
constexpr size_t kAbsPathLimit = 512;

// The record is cleared before the type test, so an element that is not an object still yields a
// defined, all-zero record.
void FillFile(const cJSON* obj, FileStat_t& f)
{
    std::memset(&f, 0, sizeof f);
    if (!cJSON_IsObject(obj))
        return;
    TextInto(obj, "id", f.id);
    IntInto(obj, "composition", f.composition);
    TextInto(obj, "name", f.name);
    IntInto(obj, "type", f.type);
    IntInto(obj, "mode", f.mode);
    Int64Into(obj, "size", f.size);
    TextInto(obj, "path", f.path);
    TextInto(obj, "abs_path", f.abs_path, kAbsPathLimit);
    IntInto(obj, "digest_method", f.digest_method);
    TextInto(obj, "digest", f.digest);
    IntInto(obj, "encryption_type", f.encryption_type);
    IntInto(obj, "encryption_block_size", f.encryption_block_size);
    TextInto(obj, "package_id", f.package_id);
    TextInto(obj, "project_id", f.project_id);
}

// Every member of value (array element or object member) gives one record.
void AppendFiles(const cJSON* value, std::vector<FileStat_t>& files)
{
    if (value == nullptr)
        return;
    // cJSON links array elements and object members alike through child and next, so
    // {"a":{},"b":{}} gives two records and the keys are ignored. A plain number or string has no
    // child and adds nothing.
    for (const cJSON* el = value->child; el != nullptr; el = el->next) {
        FileStat_t f;
        FillFile(el, f);
        files.push_back(f);
    }
}

// cJSON copies the text into the tree, up to its first NUL.
bool AddString(cJSON* obj, const char* key, const std::string& value)
{
    return cJSON_AddStringToObject(obj, key, value.c_str()) != nullptr;
}

// Null for a number outside 0..4; AppSession2Json then leaves "os_type" out of the body.
const char* OsTypeName(int osType)
{
    static const char* const names[] = {"linux", "windows", "macos", "ios", "android"};
    return osType >= 0 && osType <= 4 ? names[osType] : nullptr;
}

// Null for any other number, in which case FileIDList2Json omits "op".
const char* OpName(int op)
{
    return op == kOpUpload ? "upload" : op == kOpDownload ? "download" : nullptr;
}

// Keeps the order and any duplicates. An empty list gives an empty array; null means that the
// array could not be made.
Json StringArray(const std::vector<std::string>& ids)
{
    Json arr(cJSON_CreateArray());
    if (!arr)
        return arr;
    for (const std::string& id : ids)
        cJSON_AddItemToArray(arr.get(), cJSON_CreateString(id.c_str()));
    return arr;
}

}  // namespace

// The session's token, language and time zone are not part of this body.
bool AppSession2Json(const AppSession& s, std::string& out, bool redactKey)
{
    Json root(cJSON_CreateObject());
    if (!root)
        return false;
    if (const char* os = OsTypeName(s.os_type))
        cJSON_AddStringToObject(root.get(), "os_type", os);
    AddString(root.get(), "os_detail", s.os_detail);
    AddString(root.get(), "app_version", s.app_version);
    AddString(root.get(), "app_id", s.app_id);
    // The masking happens before the key enters the tree, so the redacted text never contains it.
    AddString(root.get(), "app_key", redactKey ? std::string("***") : s.app_key);
    AddString(root.get(), "device_uuid", s.device_uuid);
    cJSON_AddNumberToObject(root.get(), "compatibility", s.compatibility);
    cJSON_AddNumberToObject(root.get(), "is_force", s.is_force);
    return Print(root, out);
}

bool DownloadOperation2Json(std::string& out)
{
    Json root(cJSON_CreateObject());
    if (!root)
        return false;
    cJSON_AddStringToObject(root.get(), "op", "download");
    return Print(root, out);
}

// With op 1, ids "a" and "b" and withSegs set, the members are "op":"download", "with_segs":1 and
// "fileids":["a","b"]. Without withSegs that member is absent rather than 0.
bool FileIDList2Json(int op, const std::vector<std::string>& ids, bool withSegs, std::string& out)
{
    Json root(cJSON_CreateObject());
    if (!root)
        return false;
    if (const char* name = OpName(op))
        cJSON_AddStringToObject(root.get(), "op", name);
    if (withSegs)
        cJSON_AddNumberToObject(root.get(), "with_segs", 1);
    Json arr = StringArray(ids);
    if (!arr)
        return false;
    // The object takes over the array, so arr must let go of it; otherwise both owners would free
    // it.
    cJSON_AddItemToObject(root.get(), "fileids", arr.release());
    return Print(root, out);
}

bool TransferInterrupt2Json(const std::string& packageId, const std::string& operation, int err,
                            std::string& out)
{
    Json root(cJSON_CreateObject());
    if (!root)
        return false;
    AddString(root.get(), "package_id", packageId);
    AddString(root.get(), "operation", operation);
    cJSON_AddNumberToObject(root.get(), "errno", err);
    cJSON_AddStringToObject(root.get(), "errmsg", "");
    return Print(root, out);
}

// The body is a bare array such as ["p1","p2"], not an object.
bool DeletePkgID2Json(const std::vector<std::string>& ids, std::string& out)
{
    if (ids.empty())
        return false;
    Json arr = StringArray(ids);
    return arr && Print(arr, out);
}

// deleted is written only for a deleted or disabled package, so the caller must initialise it to
// tell that case from a failed parse. The state is tested before pkg, so a null pkg can be used
// just to ask for it.
bool ParseJson2PkgInfo(int& deleted, const std::string& text, PackageStat_t* pkg)
{
    Json root = Parse(text);
    if (!root)
        return false;
    const cJSON* r = root.get();
    if (IntOf(cJSON_GetObjectItemCaseSensitive(r, "is_deleted")) == 1 ||
        IntOf(cJSON_GetObjectItemCaseSensitive(r, "is_disable")) == 1) {
        deleted = -1;
        return false;
    }
    if (pkg == nullptr)
        return true;
    // Starting from zeros and copying the whole record at the end means that no value from an
    // earlier answer survives in *pkg.
    PackageStat_t p;
    std::memset(&p, 0, sizeof p);
    TextInto(r, "id", p.id);
    TextInto(r, "project_id", p.project_id);
    TextInto(r, "project_name", p.project_name);
    TextInto(r, "title", p.title);
    TextInto(r, "notes", p.notes);
    Int64Into(r, "create_at", p.create_at);
    Int64Into(r, "size", p.size);
    IntInto(r, "files_num", p.files_num);
    IntInto(r, "files_num_file", p.files_num_file);
    *pkg = p;
    return true;
}

// A null file reduces this to a syntax check. Valid JSON that is not an object answers true with a
// zeroed record.
bool ParseJson2FileInfo(const std::string& text, FileStat_t* file)
{
    Json root = Parse(text);
    if (!root)
        return false;
    if (file != nullptr)
        FillFile(root.get(), *file);
    return true;
}

bool ParseJson2FileList_with_totalNum(const std::string& text, int* total,
                                      std::vector<FileStat_t>& files)
{
    Json root = Parse(text);
    if (!root)
        return false;
    const cJSON* totalItem = cJSON_GetObjectItemCaseSensitive(root.get(), "total_num");
    // Without "total_num" the caller's value stays as it was.
    if (total != nullptr && totalItem != nullptr)
        *total = IntOf(totalItem);
    AppendFiles(cJSON_GetObjectItemCaseSensitive(root.get(), "files"), files);
    return true;
}

// Here the root itself is the list, not a "files" member; records are appended after those already
// in files.
bool ParseJson2FileList(const std::string& text, std::vector<FileStat_t>& files)
{
    Json root = Parse(text);
    if (!root)
        return false;
    AppendFiles(root.get(), files);
    return true;
}

// Only a number or true counts: an "errno" sent as the string "5" gives 0.
int ParseJson2Error(const std::string& text)
{
    Json root = Parse(text);
    return root ? IntOf(cJSON_GetObjectItemCaseSensitive(root.get(), "errno")) : 0;
}
