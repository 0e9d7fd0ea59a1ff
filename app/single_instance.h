#pragma once

#include <QSharedMemory>
#include <QSystemSemaphore>

// Refuses a second daemon on the same machine. The semaphore "iec_1"
// serialises the test between starting processes; the shared-memory segment
// "iec_2" is the marker held for the whole run. A segment that a killed
// instance left behind is cleared by attaching and detaching once.
class SingleInstance {
public:
    SingleInstance();
    // True when another instance holds the marker.
    bool another_is_running() const { return running_elsewhere; }

private:
    QSystemSemaphore semaphore;
    QSharedMemory stale_marker;
    QSharedMemory marker;
    bool running_elsewhere = false;
};
