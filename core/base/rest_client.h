// Server REST client: one synchronous request per call under
// "/halvo/api/v1/", answers parsed into the library's fixed-size records.
//
// Every function takes the server address first (https 1 or 0, domain,
// port) and the session; op is kOpUpload or kOpDownload. Results: 0,
// libcurl's code for a transport failure (28: timeout), the server's
// non-zero "errno", 1 for an unusable answer or a request that could not
// be built, 171 for a package the server reports deleted or disabled.
// A failed query leaves the caller's record, total and list untouched.
// Ids are percent-encoded where they go into the URL path.
#ifndef VELBROOK_CORE_REST_CLIENT_H
#define VELBROOK_CORE_REST_CLIENT_H

#include "core/base/rest_records.h"

#include <string>
#include <vector>

// The result of a package the server reports deleted or disabled.
constexpr int kRestPackageGone = 171;
// The result of an answer that cannot be used.
constexpr int kRestUnusable = 1;

int Active(int https, const std::string& domain, int port, const AppSession& session);
int ResetDownloadPKG(int https, const std::string& domain, int port, const AppSession& session,
                     const std::string& packageId);
int GetPackageInfo(int https, const std::string& domain, int port, const AppSession& session,
                   int op, const std::string& packageId, PackageStat_t* package);
int GetFileInfo(int https, const std::string& domain, int port, const AppSession& session,
                int op, const std::string& fileId, FileStat_t* file);
// Pages are numbered from 1; total may be null.
int GetPackageFileInfos(int https, const std::string& domain, int port, const AppSession& session,
                        int op, const std::string& packageId, int pageNum, int pageSize,
                        int* total, std::vector<FileStat_t>& files);
int GetFileInfos(int https, const std::string& domain, int port, const AppSession& session,
                 int op, const std::vector<std::string>& fileIds, std::vector<FileStat_t>& files);
int ReportTransferInterrupt(int https, const std::string& domain, int port,
                            const AppSession& session, const std::string& packageId,
                            const std::string& operation, int err);
int DeletePkgs(int https, const std::string& domain, int port, const AppSession& session,
               const std::vector<std::string>& packageIds);

// Pieces of a request, exposed for their tests.
// "http://domain:port" or "https://domain:port"; empty for another flag.
std::string RestBaseAddress(int https, const std::string& domain, int port);
// The five header lines in sending order (accept-language left out for a
// language outside 0..2).
std::vector<std::string> RestHeaderLines(const AppSession& session);
// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~, so that an id is
// one path segment.
std::string PercentEncodePathSegment(const std::string& text);

#endif
