// JSON bodies and answers of the server REST client (cJSON).
#ifndef VELBROOK_CORE_REST_JSON_H
#define VELBROOK_CORE_REST_JSON_H

#include "core/base/rest_records.h"

#include <string>
#include <vector>

// Builders: print their JSON in the library's formatted form into out and
// answer true; false when no root value could be made (out untouched).
// AppSession2Json with redactKey puts "***" in place of the application
// key, for diagnostics.
bool AppSession2Json(const AppSession& session, std::string& out, bool redactKey = false);
bool DownloadOperation2Json(std::string& out);
bool FileIDList2Json(int op, const std::vector<std::string>& ids, bool withSegs, std::string& out);
bool TransferInterrupt2Json(const std::string& packageId, const std::string& operation, int err,
                            std::string& out);
bool DeletePkgID2Json(const std::vector<std::string>& ids, std::string& out);  // false when empty

// Parsers: false when text is not JSON. A failed parse leaves the record
// or list untouched.
// deleted is set to -1 (and false answered, nothing filled) for a package
// that the server reports deleted or disabled.
bool ParseJson2PkgInfo(int& deleted, const std::string& text, PackageStat_t* pkg);
bool ParseJson2FileInfo(const std::string& text, FileStat_t* file);
// total may be null.
bool ParseJson2FileList_with_totalNum(const std::string& text, int* total,
                                      std::vector<FileStat_t>& files);
bool ParseJson2FileList(const std::string& text, std::vector<FileStat_t>& files);
// The root's "errno", 0 when missing or the text is not JSON.
int ParseJson2Error(const std::string& text);

#endif
