// Result codes of the gate operations, as the local API hands them to the
// web page, and the per-user gate limit.
#pragma once

enum GateResult : int {
    kGateOk = 0,
    kGateNoSession = 1,    // no active user session on the gate side
    kGateRefused = 150,    // bad or empty path, or the registry refused
    kGateNotOwner = 153,   // create: not the session's user; update: no such gate or another owner
    kGateInsideGate = 154, // create: a folder above is a gate
    kGateIsGate = 155,     // create: the folder is a gate already
    kGateNotFound = 156,   // read: no such gate; create or update: the gate could not be stored
    kGateLimit = 158,      // create: the user has the most gates allowed
};

constexpr int kMaxGatesPerUser = 6;
