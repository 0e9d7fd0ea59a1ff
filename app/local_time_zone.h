#pragma once

// Makes the C library read the machine's time zone once instead of checking
// its file on every local-time conversion; a TZ set by the caller is kept.
// Call it first in main(), before any thread starts.
void read_time_zone_once();
