/*
 * Under the iec_1 semaphore, clears a leftover iec_2 segment, then either finds iec_2 held by
 * another instance or creates it.
 */
#include "single_instance.h"

SingleInstance::SingleInstance()
    : semaphore("iec_1", 1, QSystemSemaphore::Open), stale_marker("iec_2"), marker("iec_2")
{
    semaphore.acquire();
    if (stale_marker.attach(QSharedMemory::ReadWrite))
        stale_marker.detach();
    if (marker.attach(QSharedMemory::ReadWrite)) {
        running_elsewhere = true;
    } else {
        marker.create(1, QSharedMemory::ReadWrite);
    }
    semaphore.release();
}
