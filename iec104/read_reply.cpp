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
    // The key needs at least seven '_'-separated parts. The first six must each be a decimal from
    // 0 to 255, and the rest are ignored. "1_0_1_8_0_255_x" gives 1.0.1.8.0.255, while
    // "1_0_1_8_0_256_x" or "1_0_1_8" gives nothing.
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

// Tests shorten the wait; the product keeps read_answer_timeout_ms.
int read_answer_timeout()
{
    bool ok = false;
    // The environment value is used only when it parses as a positive integer. Zero, negative or
    // non-numeric values fall back to the constant.
    const int ms = qEnvironmentVariableIntValue("IEC_TEST_READ_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : IEC104_Controller::read_answer_timeout_ms;
}

} // namespace

void IEC104_Controller::note_read_request(Connection *master, uint32_t meter_number,
                                          const OBIS &obis, uint32_t ioa)
{
    // Each read gets a fresh serial. Then this read's timer removes only its own entry, even when
    // the same master asks again for the same parameter.
    const quint64 serial = ++read_serial;
    const quint64 key = obis_number(obis);
    image.meter(meter_number).pending_reads[key].append(
        {serial, master, master->peerAddress(), ioa});
    // The lambda captures ids, not references, and looks up the state again when it fires. If an
    // answer has already taken the list for this key, the lookup fails and nothing is logged.
    QTimer::singleShot(read_answer_timeout(), this, [this, meter_number, key, serial, obis] {
        MeterState &state = image.meter(meter_number);
        const auto pending = state.pending_reads.find(key);
        if (pending == state.pending_reads.end())
            return;
        QList<ProcessImage::PendingRead> &reads = pending.value();
        for (int i = 0; i < reads.size(); ++i) {
            if (reads.at(i).serial != serial)
                continue;
            qWarning() << "Read request unanswered within" << read_answer_timeout() / 1000.0
                       << "s, given up. meter:" << meter_number
                       << "OBIS:" << get_string_OBIS_from_OBIS(obis) << "IOA:" << reads.at(i).ioa
                       << "master:" << reads.at(i).master_address;
            reads.removeAt(i);
            break;
        }
        // The key is erased once its last read is gone, so an empty list is never left behind.
        if (reads.isEmpty())
            state.pending_reads.erase(pending);
    });
}

QVector<IEC104_Controller::ReadAnswer>
IEC104_Controller::analyze_read_reply(const model::reading_values &values, const Meter &meter,
                                      MeterState &state, uint64_t timestamp_ms)
{
    const Addressing addresses = addressing();
    QVector<ReadAnswer> read_answers;
    for (int i = 0; i < values.size(); ++i) {
        const std::string_view answer_key = values.key(i);
        const std::optional<OBIS> obis =
            obis_of_answer_key(QString::fromUtf8(answer_key.data(), int(answer_key.size())));
        if (!obis)
            continue;
        const quint64 key = obis_number(*obis);
        // take removes every read waiting for this OBIS at once, so one answer serves all the
        // masters that asked. An answer with nothing pending is only logged.
        const QList<ProcessImage::PendingRead> reads = state.pending_reads.take(key);
        if (reads.isEmpty()) {
            qDebug() << "Read answer without a pending read. meter:" << meter.modem_id
                     << "OBIS:" << get_string_OBIS_from_OBIS(*obis);
            continue;
        }
        // Reads taken for a parameter that has no IOA, or whose value fails to scale, produce no
        // answer.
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
        // Setting last_sent_value and sent_quality as well makes later deadband checks start from
        // the value the masters now hold.
        held.last_value = held.last_sent_value = scaled->value;
        held.quality = held.sent_quality = scaled->quality;
        held.time_ms = timestamp_ms;
        ReadAnswer answer{{addressed->ioa, scaled->value, ProcessImage::quality(state, held)}, {}};
        for (const ProcessImage::PendingRead &read : reads) {
            // A master that is gone gets nothing; the others still get the value.
            if (read.master && !answer.askers.contains(read.master.data()))
                answer.askers.append(read.master.data());
        }
        read_answers.append(answer);
    }
    return read_answers;
}

void IEC104_Controller::send_read_answers(const QVector<ReadAnswer> &read_answers, int ca,
                                          const QList<Channel> &targets, const CP56Time2a &time)
{
    // Earlier answers: every value spontaneously, to the bound masters alone.
    const bool by_request = !answers.answers_read_at_once();
    const auto values_for = [&](Connection *master, bool asked) {
        QVector<MeasuredValue> values;
        for (const ReadAnswer &answer : read_answers) {
            // Say by_request is true, and master A asked for value 1 but not value 2. Then
            // values_for(A, false) gives value 2 and values_for(A, true) gives value 1. When
            // by_request is false the test is false == asked, so values_for(m, false) gives every
            // value.
            if ((by_request && answer.askers.contains(master)) == asked)
                values.append(answer.value);
        }
        return values;
    };
    for (const Channel &channel : targets) {
        // send_measured_values returns early on an empty list, so a master with nothing left gets
        // nothing here.
        for (Connection *master : channel.masters)
            send_measured_values(Channel{{master}, channel.timed}, Cot::Spontaneous, ca,
                                 values_for(master, false), time);
    }
    if (!by_request)
        return;
    // Askers are deduplicated across answers, so each one gets a single batch with cause Request.
    QList<Connection *> askers;
    for (const ReadAnswer &answer : read_answers) {
        for (Connection *master : answer.askers) {
            if (!askers.contains(master))
                askers.append(master);
        }
    }
    for (Connection *master : askers) {
        // Untimed to a master that takes the broadcast CA's data untimed.
        const bool timed = bindings.bound_ca(master) != std::optional<int>(broadcast_ca);
        send_measured_values(Channel{{master}, timed}, Cot::Request, ca, values_for(master, true),
                             time);
    }
}
