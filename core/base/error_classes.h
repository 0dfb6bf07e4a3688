// Classes of transfer errors: which failure codes of a file transfer are
// worth a counted retry, grouped by the component that produced them.
#ifndef VELBROOK_CORE_ERROR_CLASSES_H
#define VELBROOK_CORE_ERROR_CLASSES_H

enum class ErrorClass {
    None,     // the code lies in no class range
    Q5wr,     // transfer engine, -500 .. -396
    Library,  // transfer library, 1 .. 25
    Core,     // this core, 101 .. 119
    Libcurl,  // libcurl inside the library, 1001 .. 1092
    Server,   // server, 1101 .. 1254
};

// The engine's retried codes differ by user: upload stop events use set A,
// download stop events and refused starts use set B (A without -483).
enum class Q5wrSet { A, B };

// Codes 16 and 18 are handled by every user before the classes, as an
// uncounted retry.
constexpr bool IsUncountedRetryCode(int code) { return code == 16 || code == 18; }

// A file gets at most this many counted retries.
constexpr int kMaxCountedRetries = 50;

// The class whose range holds code (ranges do not overlap).
ErrorClass ErrorClassOf(int code);

// Whether code is in its class's retried set; false outside every range.
bool IsRetriedCode(int code, Q5wrSet set);

// The class's word in the retry trace lines; download lines of the library
// class are spelled "HalvoKit error". Empty for ErrorClass::None.
const char* ErrorClassLogWord(ErrorClass cls, bool download);

// The decision for a failed transfer after the user's special codes:
// a counted retry when the code is retried and the file's count so far is
// below kMaxCountedRetries, else final.
struct RetryDecision {
    ErrorClass cls = ErrorClass::None;
    bool countedRetry = false;
};
RetryDecision ClassifyTransferError(int code, Q5wrSet set, int countSoFar);

#endif
