// Queued events handed to the web page by the keep-alive.
#ifndef VELBROOK_CORE_CORE_EVENTS_H
#define VELBROOK_CORE_CORE_EVENTS_H

#include <QString>

// A package event of the transfer library.
struct PackageEvent {
    QString pkgID;
    QString projectID;
    int event = 0;  // 256, 257, 258, 512, 513, 514
    int error = 0;
};

// A task event (1 created, 2 tasks deleted, 3 files deleted, 4 moved,
// 5 waiting, 6 transferring, 7 interrupted, 8 stopped, 9 finished; download
// tasks add 256).
struct TaskEvent {
    QString taskID;
    int paramint = 0;  // new queue index for the moved events
    int event = 0;
    int error = 0;     // the interrupting error of events 7 and 263
};

#endif
