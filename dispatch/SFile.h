// A small file merged into a container file of a package.
#pragma once

#include <QString>

#include <cstdint>

struct SFile {
    QString file_abs;          // absolute local path of the small file
    QString file_path;         // its path inside the package
    uint64_t file_size = 0;
    int file_mode = 0;
    QString combination_fname; // absolute path of the container it belongs to
};
