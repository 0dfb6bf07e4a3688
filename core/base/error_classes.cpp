/*
 * Decides whether a failed transfer earns a counted retry. A code is first placed in a class by
 * its numeric range, then checked against that class's own retried codes, and finally the file's
 * count is compared with the limit. The functions keep no state, so the caller supplies the count
 * and maintains it.
 */
#include "core/base/error_classes.h"

namespace {

bool In(int code, int lo, int hi)
{
    return code >= lo && code <= hi;
}

bool Q5wrRetried(int code, Q5wrSet set)
{
    // Must come first: -483 also lies inside the -492 .. -477 range below, which would accept it
    // for set B as well.
    if (code == -483)
        return set == Q5wrSet::A;
    // The gaps are deliberate exclusions: -496, -493 and -399 belong to the class but are final.
    return code == -500 || code == -499 || code == -498 || code == -497 || code == -495 ||
           code == -494 || In(code, -492, -477) || code == -400 || In(code, -398, -396);
}

bool LibraryRetried(int code)
{
    switch (code) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 9: case 10: case 11:
    case 14: case 17: case 22: case 25:
        return true;
    default:
        return false;
    }
}

bool CoreRetried(int code)
{
    switch (code) {
    case 102: case 105: case 106: case 107: case 108: case 110:
        return true;
    default:
        return false;
    }
}

bool ServerRetried(int code)
{
    return code == 1120 || code == 1147 || code == 1148 || In(code, 1150, 1158) ||
           code == 1163 || In(code, 1165, 1170) || code == 1196 || code == 1199 ||
           code == 1246 || code == 1247;
}

}  // namespace

// Codes between the ranges, such as 0, 26 or 1100, give None and are therefore never retried.
ErrorClass ErrorClassOf(int code)
{
    if (In(code, -500, -396))
        return ErrorClass::Q5wr;
    if (In(code, 1, 25))
        return ErrorClass::Library;
    if (In(code, 101, 119))
        return ErrorClass::Core;
    if (In(code, 1001, 1092))
        return ErrorClass::Libcurl;
    if (In(code, 1101, 1254))
        return ErrorClass::Server;
    return ErrorClass::None;
}

bool IsRetriedCode(int code, Q5wrSet set)
{
    switch (ErrorClassOf(code)) {
    case ErrorClass::Q5wr:
        return Q5wrRetried(code, set);
    case ErrorClass::Library:
        return LibraryRetried(code);
    case ErrorClass::Core:
        return CoreRetried(code);
    case ErrorClass::Libcurl:
        // This class works by exclusion: every code in its range is retried except 1028.
        return code != 1028;
    case ErrorClass::Server:
        return ServerRetried(code);
    case ErrorClass::None:
        break;
    }
    return false;
}

const char* ErrorClassLogWord(ErrorClass cls, bool download)
{
    switch (cls) {
    case ErrorClass::Q5wr:
        return "q5wr error";
    case ErrorClass::Library:
        return download ? "HalvoKit error" : "halvokit error";
    case ErrorClass::Core:
        return "HalvoCore error";
    case ErrorClass::Libcurl:
        return "libcurl error";
    case ErrorClass::Server:
        return "Server error";
    case ErrorClass::None:
        break;
    }
    return "";
}

RetryDecision ClassifyTransferError(int code, Q5wrSet set, int countSoFar)
{
    RetryDecision d;
    // The class is filled in even when the decision is final, so the caller can still log it. With
    // a retried code, a count of 49 allows one more retry and 50 does not.
    d.cls = ErrorClassOf(code);
    d.countedRetry = d.cls != ErrorClass::None && countSoFar < kMaxCountedRetries &&
                     IsRetriedCode(code, set);
    return d;
}
