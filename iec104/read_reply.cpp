// Reads from SCADA: each waits, per meter and parameter, for the platform's answer (a message
// without "data" whose keys read A_B_C_D_E_F_...), and for a bounded time only.
#include "iec104_controller.h"

#include "iec104/trace_log.h"
#include "iec104/value_scaling.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>
#include <QTimer>

namespace {

// The OBIS code of a read-answer key; empty for any other key.
std::optional<OBIS> obis_of_answer_key(const QString &key)
{
    const QStringList parts = key.split('_');
    if (parts.size() < 7)
        return std::nullopt;
    uint8_t groups[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint n = parts[i].toUInt(&ok);
        if (!ok || n > 255)
            return std::nullopt;
        groups[i] = uint8_t(n);
    }
    return OBIS{groups[0], groups[1], groups[2], groups[3], groups[4], groups[5]};
}

} // namespace

void IEC104_Controller::note_read_request(uint32_t meter_number, const OBIS &obis)
{
    const quint64 serial = ++read_serial;
    const quint64 key = obis_number(obis);
    image.meter(meter_number).pending_reads.insert(key, serial);
    QTimer::singleShot(read_answer_timeout_ms, this, [this, meter_number, key, serial, obis] {
        MeterState &state = image.meter(meter_number);
        const auto pending = state.pending_reads.constFind(key);
        if (pending == state.pending_reads.cend() || pending.value() != serial)
            return;
        state.pending_reads.erase(pending);
        qWarning() << "Read request unanswered, given up. meter:" << meter_number
                   << "OBIS:" << get_string_OBIS_from_OBIS(obis);
    });
}

QVector<MeasuredValue> IEC104_Controller::analyze_read_reply(const model::reading_values &values,
                                                              const Meter &meter, MeterState &state,
                                                              uint64_t timestamp_ms)
{
    const Addressing addresses = addressing();
    QVector<MeasuredValue> answers;
    for (int i = 0; i < values.size(); ++i) {
        const std::string_view answer_key = values.key(i);
        const std::optional<OBIS> obis =
            obis_of_answer_key(QString::fromUtf8(answer_key.data(), int(answer_key.size())));
        if (!obis)
            continue;
        const quint64 key = obis_number(*obis);
        if (!state.pending_reads.remove(key)) {
            qDebug() << "Read answer without a pending read. meter:" << meter.modem_id
                     << "OBIS:" << get_string_OBIS_from_OBIS(*obis);
            continue;
        }
        const auto addressed = addresses.parameter_of(meter, *obis);
        if (!addressed)
            continue;
        const MeterParams *param = addressed->param;
        qCDebug(iec_trace_gateway) << "Value on request from scada:" << values.value(i).number << "timestamp:"
                               << QDateTime::fromMSecsSinceEpoch(qint64(timestamp_ms), Qt::UTC);
        // Here the multiplier is used as it stands, below 1 too.
        const std::optional<ScaledValue> scaled =
            scale_value(meter, *param, values.value(i), param->multiplier.toFloat());
        if (!scaled)
            continue;
        // The answer is the parameter's current value, and the masters now hold it.
        ProcessImage::Parameter &held = state.parameters[key];
        held.last_value = held.last_sent_value = scaled->value;
        held.quality = held.sent_quality = scaled->quality;
        answers.append({addressed->ioa, scaled->value, ProcessImage::quality(state, held)});
    }
    return answers;
}
