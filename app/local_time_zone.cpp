#include "local_time_zone.h"

#include <cstdlib>

// Without TZ, glibc stats /etc/localtime on each conversion, and every
// reading takes several (its times come as local date-times): one system
// call each, more than all the rest of a reading's work. With TZ naming
// the same file, the zone is read once; a change of the machine's zone
// then takes effect on the next start.
void read_time_zone_once()
{
    setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
}
