#pragma once

#include "iec60870/asdu.h"

#include <QString>

// One stable, readable line per ASDU:
// M_ME_TF_1(36) cot=SPONTANEOUS(3) pn=positive ca=1: ioa=300 value=517 quality=IV time=2023-12-31 23:59:59.999 dow=7 flags=-
QString asduLine(const iec60870::Asdu &asdu);
