// Identity of the machine the client runs on.
#ifndef VELBROOK_CORE_DEVICE_IDENTITY_H
#define VELBROOK_CORE_DEVICE_IDENTITY_H

#include <QString>

#include <cstddef>

// The device uuid (upper-case 8-4-4-4-12 hex) into out, cut to size - 1
// characters. 0, or -1 with an empty text when the machine has none.
int getdeviceuuid(char* out, size_t size);
void get_platform_uuid(char* out, size_t size);

// Operating-system type of the running client in the server's numbering
// (0 linux, 2 macos, ...).
int getostype();

// Processor identification text (vendor, feature and signature words);
// empty on processors without the identification instruction. Returns 0.
int getcpuid(char* out, size_t size);

// Kept for the shared function set; they fill nothing.
void getdiskid(char* out, size_t size);
void getmacaddr(char* out, size_t size);

// Hardware address of the first interface that is up, running and not
// loopback, without ':'; empty when there is none.
QString getmacaddr();

#endif
