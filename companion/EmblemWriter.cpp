/*
 * Turns one emblem name into a GIO string-list attribute on a path and returns GIO's failure text;
 * no state carries over between calls.
 */
#include "EmblemWriter.h"

#include <gio/gio.h>

namespace companion {

std::string EmblemWriter::Set(const std::string& path, const std::string& emblem)
{
    GFile* file = g_file_new_for_path(path.c_str());
    const char* one[] = {emblem.c_str(), nullptr};
    const char* none[] = {nullptr};
    GError* error = nullptr;
    // An empty emblem writes a list holding only the terminator; NOFOLLOW marks a symbolic link
    // itself, not its target.
    const gboolean ok = g_file_set_attribute(file, "metadata::emblems", G_FILE_ATTRIBUTE_TYPE_STRINGV,
                                             emblem.empty() ? static_cast<gpointer>(none) : static_cast<gpointer>(one),
                                             G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
    // Copied before g_error_free, which releases the message too.
    std::string reason;
    if (!ok)
        reason = error != nullptr && error->message != nullptr ? error->message : "unknown GIO failure";
    if (error != nullptr)
        g_error_free(error);
    g_object_unref(file);
    return reason;
}

}  // namespace companion
