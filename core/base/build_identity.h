// Values fixed by the build that identify this client application to the
// server (configured with -DVELBROOK_APP_ID=... and -DVELBROOK_APP_KEY=...).
#ifndef VELBROOK_CORE_BUILD_IDENTITY_H
#define VELBROOK_CORE_BUILD_IDENTITY_H

// The application id: a GUID in braces, 38 characters.
const char* BuildAppId();

// The application key that the desktop shell hands to HalvoCore: 32
// upper-case hex digits. It is a credential: never print or log it.
const char* BuildAppKey();

#endif
