/*
 * Turns each server operation into one HTTP request and its outcome into an int. An operation
 * builds its URL with MakeUrl or QueryUrl and, where needed, a JSON body; SendUnread or Query then
 * adds the session headers and sends it through PerformRestRequest. Query also checks the answer's
 * error number before the operation parses the answer into records. A URL without a value means a
 * piece was too long and nothing is sent, while an empty URL still goes to the transport, which
 * fails on it.
 */
#include "core/base/rest_client.h"

#include "core/base/rest_http.h"
#include "core/base/rest_json.h"

#include <QDebug>

#include <cstdio>
#include <optional>

namespace {

// Bounds of the request texts: a longer piece is refused rather than cut,
// so a truncated token or URL never goes out.
constexpr size_t kMaxBase = 49;
// The bounds are inclusive: a URL of 1023 bytes goes out, one of 1024 is refused.
constexpr size_t kMaxUrl = 1023;
constexpr size_t kMaxHeaderLine = 127;

const char* LanguageTag(int language)
{
    switch (language) {
    case 0: return "en";
    case 1: return "zh-cn";
    case 2: return "zh-tw";
    default: return nullptr;
    }
}

const char* OpQuery(int op)
{
    // Null for another op, which QueryUrl turns into an empty URL.
    return op == kOpUpload ? "op=upload" : op == kOpDownload ? "op=download" : nullptr;
}

// Diagnostic lines on standard output: no line ends, one after another.
void PrintLine(const char* label, const std::string& text)
{
    // The text is an argument, not the format, so the percent signs of an encoded URL print
    // unchanged.
    std::printf("%s:%s", label, text.c_str());
}

void Flush()
{
    // Without line ends a line-buffered stdout could hold the text back indefinitely.
    std::fflush(stdout);
}

// The URL from base and path. Empty for a bad https flag or op (the
// transport then fails on it); no value when a piece exceeds its bound.
std::optional<std::string> MakeUrl(int https, const std::string& domain, int port,
                                   const std::string& path)
{
    const std::string base = RestBaseAddress(https, domain, port);
    if (base.size() > kMaxBase)
        return std::nullopt;
    // Returned before the path is added; otherwise a bad flag would give a URL made of the path
    // alone.
    if (base.empty())
        return std::string();
    std::string url = base + path;
    if (url.size() > kMaxUrl)
        return std::nullopt;
    return url;
}

// Builds the request; false when it cannot be made within the bounds.
bool MakeRequest(const char* method, const std::optional<std::string>& url,
                 const AppSession& session, const std::string& body, RestRequest& out)
{
    // Tests for a missing value, not for an empty text: an empty URL passes here.
    if (!url)
        return false;
    out.method = method;
    out.url = *url;
    out.headers = RestHeaderLines(session);
    for (const std::string& line : out.headers) {
        // The header name counts too: "x-us-token:" has 11 characters, so a token of up to 116
        // bytes fits and a longer one stops the request.
        if (line.size() > kMaxHeaderLine)
            return false;
    }
    out.body = body;
    return true;
}

// Failure lines of a request: URL, optionally the body, the answer.
void PrintFailure(const std::string& url, const std::string* body, const std::string& answer)
{
    PrintLine("request", url);
    // The GET queries pass null, as they have no body to show.
    if (body != nullptr)
        PrintLine("dataField", *body);
    PrintLine("response", answer);
    Flush();
}

// A request whose answer is not read: the transport code, or 1 when it
// could not be built. printedBody: print the failure lines with it.
int SendUnread(const char* method, const std::optional<std::string>& url,
               const AppSession& session, const std::string& body,
               const std::string* printedBody)
{
    RestRequest req;
    if (!MakeRequest(method, url, session, body, req))
        return kRestUnusable;
    std::string answer;
    // The answer is kept for the failure lines alone. A result of 0 therefore says that the
    // exchange worked, not what the server replied.
    const int code = PerformRestRequest(req, answer);
    if (code != 0 && printedBody != nullptr)
        PrintFailure(req.url, printedBody, answer);
    return code;
}

// The common part of the queries: sends the request, then checks the
// transport code and the answer's "errno". -1: go on and parse the answer;
// else the result. printedBody: print it with the failure lines.
int Query(const char* method, const std::optional<std::string>& url, const AppSession& session,
          const std::string& body, const std::string* printedBody, std::string& answer)
{
    RestRequest req;
    if (!MakeRequest(method, url, session, body, req))
        return kRestUnusable;
    const int code = PerformRestRequest(req, answer);
    if (code != 0) {
        PrintFailure(req.url, printedBody, answer);
        return code;
    }
    // Checked only after a complete transfer, since a failed one may leave partial JSON in answer.
    const int err = ParseJson2Error(answer);
    if (err != 0) {
        PrintFailure(req.url, printedBody, answer);
        return err;
    }
    // Reaching this point also proves that url holds a value, because MakeRequest refuses a
    // missing one. The callers rely on that when they dereference url afterwards.
    return -1;
}

std::optional<std::string> QueryUrl(int https, const std::string& domain, int port, int op,
                                    const std::string& pathBeforeOp, const std::string& moreQuery)
{
    const char* q = OpQuery(op);
    if (q == nullptr)
        return std::string();
    // moreQuery follows the op directly, so it must be empty or start with "&".
    return MakeUrl(https, domain, port, pathBeforeOp + "?" + q + moreQuery);
}

std::string ApiPath(const std::string& rest)
{
    // rest comes without a leading slash: "packages" gives "/halvo/api/v1/packages".
    return "/halvo/api/v1/" + rest;
}

}  // namespace

std::string RestBaseAddress(int https, const std::string& domain, int port)
{
    if (https != 0 && https != 1)
        return std::string();
    return (https == 1 ? "https://" : "http://") + domain + ":" + std::to_string(port);
}

std::vector<std::string> RestHeaderLines(const AppSession& s)
{
    std::vector<std::string> lines;
    lines.push_back("Content-Type:application/json");
    lines.push_back("x-us-authtype:1");
    lines.push_back("x-us-token:" + s.token);
    if (const char* tag = LanguageTag(s.language))
        lines.push_back(std::string("accept-language:") + tag);
    lines.push_back("time-zone:" + std::to_string(s.time_zone));
    return lines;
}

std::string PercentEncodePathSegment(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up do not turn negative and c >> 4 stays within the 16
    // digits. A space becomes "%20", "/" becomes "%2F" and the byte 0xE4 becomes "%E4".
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    // "." and ".." are path steps even when encoded plainly: encode their dots.
    if (out == "." || out == "..")
        out = out == "." ? "%2E" : "%2E%2E";
    return out;
}

int Active(int https, const std::string& domain, int port, const AppSession& session)
{
    std::string body;
    if (!AppSession2Json(session, body))
        return kRestUnusable;
    // The body carries the application key: a failure prints it masked.
    std::string shown;
    AppSession2Json(session, shown, true);
    // The request sends body; shown goes to the failure lines only.
    return SendUnread("POST", MakeUrl(https, domain, port, ApiPath("active_app")), session, body,
                      &shown);
}

int ResetDownloadPKG(int https, const std::string& domain, int port, const AppSession& session,
                     const std::string& packageId)
{
    std::string body;
    if (!DownloadOperation2Json(body))
        return kRestUnusable;
    // Only the id is encoded, not the slashes around it: the id "a/b" gives
    // "packages/a%2Fb/transfer".
    const std::string path = ApiPath("packages/" + PercentEncodePathSegment(packageId) + "/transfer");
    return SendUnread("POST", MakeUrl(https, domain, port, path), session, body, &body);
}

int GetPackageInfo(int https, const std::string& domain, int port, const AppSession& session,
                   int op, const std::string& packageId, PackageStat_t* package)
{
    const auto url = QueryUrl(https, domain, port, op,
                              ApiPath("packages/" + PercentEncodePathSegment(packageId)), "");
    std::string answer;
    const int r = Query("GET", url, session, std::string(), nullptr, answer);
    // Zero or more is a final result; the negative value means that an answer is there to parse.
    if (r >= 0)
        return r;
    qDebug() << "request" << QString::fromStdString(*url);
    // Tells two parse failures apart: -1 after a failed parse gives kRestPackageGone, another
    // value kRestUnusable.
    int deleted = 0;
    if (!ParseJson2PkgInfo(deleted, answer, package)) {
        PrintFailure(*url, nullptr, answer);
        return deleted == -1 ? kRestPackageGone : kRestUnusable;
    }
    return 0;
}

int GetFileInfo(int https, const std::string& domain, int port, const AppSession& session,
                int op, const std::string& fileId, FileStat_t* file)
{
    const auto url = QueryUrl(https, domain, port, op,
                              ApiPath("files/" + PercentEncodePathSegment(fileId)), "");
    std::string answer;
    const int r = Query("GET", url, session, std::string(), nullptr, answer);
    if (r >= 0)
        return r;
    if (!ParseJson2FileInfo(answer, file)) {
        PrintFailure(*url, nullptr, answer);
        return kRestUnusable;
    }
    return 0;
}

int GetPackageFileInfos(int https, const std::string& domain, int port, const AppSession& session,
                        int op, const std::string& packageId, int pageNum, int pageSize,
                        int* total, std::vector<FileStat_t>& files)
{
    // For the id "p1", an upload, page 2 and size 50 the path and query end in
    // "packages/p1/files?op=upload&page_size=50&page_num=2".
    const auto url = QueryUrl(https, domain, port, op,
                              ApiPath("packages/" + PercentEncodePathSegment(packageId) + "/files"),
                              "&page_size=" + std::to_string(pageSize) +
                                  "&page_num=" + std::to_string(pageNum));
    std::string answer;
    const int r = Query("GET", url, session, std::string(), nullptr, answer);
    if (r >= 0)
        return r;
    // Parsed into copies, so a failure leaves the caller's values untouched.
    int newTotal = total != nullptr ? *total : 0;
    std::vector<FileStat_t> page;
    if (!ParseJson2FileList_with_totalNum(answer, &newTotal, page)) {
        PrintFailure(*url, nullptr, answer);
        return kRestUnusable;
    }
    // newTotal started as the caller's own total, so this changes nothing unless the parser set
    // it.
    if (total != nullptr)
        *total = newTotal;
    // Appends, so that calls for successive pages collect in one list. A caller who wants a single
    // page passes an empty vector.
    files.insert(files.end(), page.begin(), page.end());
    return 0;
}

int GetFileInfos(int https, const std::string& domain, int port, const AppSession& session,
                 int op, const std::vector<std::string>& fileIds, std::vector<FileStat_t>& files)
{
    std::string body;
    if (!FileIDList2Json(op, fileIds, false, body))
        return kRestUnusable;
    // The ids travel in the body, so kMaxUrl does not limit how many are asked for and they need
    // no percent-encoding.
    const auto url = MakeUrl(https, domain, port, ApiPath("files_bunch/get"));
    std::string answer;
    const int r = Query("POST", url, session, body, &body, answer);
    if (r >= 0)
        return r;
    std::vector<FileStat_t> got;
    if (!ParseJson2FileList(answer, got)) {
        PrintFailure(*url, &body, answer);
        return kRestUnusable;
    }
    // Added after the whole answer has parsed, behind what the list already holds.
    files.insert(files.end(), got.begin(), got.end());
    return 0;
}

int ReportTransferInterrupt(int https, const std::string& domain, int port,
                            const AppSession& session, const std::string& packageId,
                            const std::string& operation, int err)
{
    std::string body;
    if (!TransferInterrupt2Json(packageId, operation, err, body))
        return kRestUnusable;
    // Null suppresses the failure lines, so a failed report shows in the returned code alone.
    const int code = SendUnread("POST", MakeUrl(https, domain, port, ApiPath("transfer_error")),
                                session, body, nullptr);
    Flush();
    return code;
}

int DeletePkgs(int https, const std::string& domain, int port, const AppSession& session,
               const std::vector<std::string>& packageIds)
{
    std::string body;
    if (!DeletePkgID2Json(packageIds, body))
        return kRestUnusable;
    // The ids go in the body of the DELETE; PerformRestRequest sends a body with every method but
    // GET.
    return SendUnread("DELETE", MakeUrl(https, domain, port, ApiPath("packages")), session, body,
                      nullptr);
}
