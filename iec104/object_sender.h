#pragma once

#include "iec60870/asdu.h"
#include "iec60870/connection.h"
#include "iec60870/cp56time2a.h"

#include <QList>
#include <QVector>

#include <cstdint>

// Masters that receive the same objects in the same form: with CP56Time2a time tags or without.
struct Channel {
    QList<iec60870::Connection *> masters;
    bool timed = true;
};

struct MeasuredValue {
    uint32_t ioa;
    float value;
    uint8_t quality;
};

struct SinglePoint {
    uint32_t ioa;
    bool value;
    uint8_t quality;
};

// Packs objects of one kind into as few ASDUs as fit (M_ME_TF_1 / M_ME_NC_1, M_SP_TB_1 /
// M_SP_NA_1 by channel.timed) and hands each ASDU to every master of the channel.
void send_measured_values(const Channel &channel, iec60870::Cot cot, int ca,
                          const QVector<MeasuredValue> &values, const iec60870::CP56Time2a &time);
void send_single_points(const Channel &channel, iec60870::Cot cot, int ca,
                        const QList<SinglePoint> &points, const iec60870::CP56Time2a &time);

// One object in a spontaneous ASDU of its own (M_ME_TF_1 / M_ME_NC_1, M_SP_TB_1 / M_SP_NA_1 by
// timed): the form of an event.
iec60870::Asdu spontaneous_asdu(bool timed, int ca, const MeasuredValue &value,
                                const iec60870::CP56Time2a &time);
iec60870::Asdu spontaneous_asdu(bool timed, int ca, const SinglePoint &point,
                                const iec60870::CP56Time2a &time);
