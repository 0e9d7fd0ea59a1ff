// The status word: stored from every reading, owed to the masters as single points when it
// matters; and the data time-out, which flags the meter silent until its next reading.
#include "iec104_controller.h"

#include "iec104/status_word.h"
#include "iec104/trace_log.h"

#include <QDateTime>
#include <QDebug>

std::optional<SinglePoint> IEC104_Controller::silence_point(const Meter &meter, bool silent) const
{
    // The silence flag sits at IOA index 64 (bit 63 plus one). Its value flips when bit 63 of the
    // inversion mask is set.
    const std::optional<uint32_t> ioa = addressing().ioa_of(meter, status_word::silence_bit + 1);
    if (!ioa)
        return std::nullopt;
    const bool value = silent != status_word::bit(status_word::invert_mask(meter),
                                                  status_word::silence_bit);
    return SinglePoint{*ioa, value, iec60870::QualityGood};
}

QList<SinglePoint> IEC104_Controller::status_points(const Meter &meter,
                                                    const MeterState &state) const
{
    QList<SinglePoint> points;
    if (state.word) {
        const Addressing addresses = addressing();
        // Bits are read from the inverted word, but the input count comes from the raw word, so
        // the mask cannot switch between 16 and 48 inputs. A word with bit 48 set yields inputs 1
        // to 48.
        const uint64_t word = *state.word ^ status_word::invert_mask(meter);
        const uint8_t quality = ProcessImage::quality(state);
        for (int i = 0; i < status_word::input_count(*state.word); ++i) {
            if (const std::optional<uint32_t> ioa = addresses.ioa_of(meter, i + 1))
                points.append({*ioa, status_word::bit(word, i), quality});
        }
    }
    if (state.silent) {
        if (const std::optional<SinglePoint> silence = silence_point(meter, true))
            points.append(*silence);
    }
    return points;
}

// Lists the same positions that status_points would send, as keys to owe: inputs 0 to count-1,
// plus 63 while silent.
QVector<quint64> IEC104_Controller::status_bits(const MeterState &state)
{
    QVector<quint64> bits;
    for (int i = 0; state.word && i < status_word::input_count(*state.word); ++i)
        bits.append(quint64(i));
    if (state.silent)
        bits.append(quint64(status_word::silence_bit));
    return bits;
}

void IEC104_Controller::analyze_telesignalisation(const model::reading_values &values,
                                                  const Meter &meter, MeterState &state,
                                                  const QList<Channel> &targets,
                                                  uint64_t timestamp_ms, bool silence_ended)
{
    QVector<quint64> bits;
    const std::optional<model::reading_value> held = values.find(status_word::reading_key());
    const std::optional<MeterParams> param = meter.get_parameter_by_OBIS(telesig_obis);
    if (held && param) {
        const uint64_t word = status_word::from_double(held->number);
        qCDebug(iec_trace_gateway) << "analyze_telesignalisation() "
                               << get_string_OBIS_from_OBIS(telesig_obis)
                               << status_word::bit_string(word) << " time: "
                               << QDateTime::currentDateTime().toString("yyyy MM dd-hh:mm:ss");
        // This counts as a change only when a previous word exists and its multiplexor bit
        // differs. A first word is not a change, but word_sent is still false for it, so it goes
        // out.
        const bool changed =
            state.word && status_word::multiplexor(*state.word) != status_word::multiplexor(word);
        if (changed)
            qCDebug(iec_trace_gateway) << "Multipexor bit changed to" << true;
        if (!state.word)
            qCDebug(iec_trace_gateway) << "First time recieved Telesignalisation:"
                                   << status_word::bit_string(word);
        // The word is stored even when nothing is sent, so interrogations and re-sends read the
        // latest one.
        state.word = word;
        // The word is held back only when it has already been sent, no forced send is due, the
        // multiplexor is unchanged and no silence has just ended.
        if (state.word_sent && !state.word_due && !changed && !silence_ended) {
            qCDebug(iec_trace_gateway)
                << "FIRST TIME RECIEVE TELESIGNALISATION ALREADY DONE. NOT SENDED TO SCADA";
        } else if (param->is_send) {
            state.word_sent = true;
            // word_due is cleared, so the forced send that retain requests happens only once.
            state.word_due = false;
            qCDebug(iec_trace_gateway) << "Send sporadic telesignalisation";
            bits = status_bits(state);
        } else {
            qCDebug(iec_trace_gateway) << "Telesignalisation not sended. is_send=" << false;
        }
    }
    // The end of a silence clears IOA 64 whether or not this reading carries the word.
    if (silence_ended)
        bits.append(quint64(status_word::silence_bit));
    // When nothing is owed, the word's time tag is left as it was.
    if (bits.isEmpty())
        return;
    state.word_time_ms = timestamp_ms;
    owe(targets, meter.modem_id, ImageObject::Kind::Point, bits);
}

void IEC104_Controller::handle_meter_data_timeout(Meter meter)
{
    qInfo() << "No data from meter:" << meter.modem_id;
    const auto &meters = get_meters_for_scada();
    const auto registered = meters.constFind(meter.modem_id);
    // A meter missing from the configuration is not flagged silent.
    if (registered == meters.cend())
        return;
    MeterState &state = image.meter(meter.modem_id);
    state.silent = true;

    // The silence flag, with the inputs as last known, flagged not topical.
    const uint64_t mask = status_word::invert_mask(*registered);
    if (mask != 0)
        qDebug() << "Inverse timeout telesignalisation";
    // This word is built for the log. With a last word of 0x5 and a mask of 0 it reads
    // 0x8000000000000005. Setting state.silent is what adds NT quality and the silence point to
    // what is sent.
    const uint64_t word =
        (state.word.value_or(0) | (uint64_t(1) << status_word::silence_bit)) ^ mask;
    const uint64_t timestamp_ms = meter_local_ms(QDateTime::currentMSecsSinceEpoch(), *registered);
    qDebug() << "Send timeout telesignalisation:" << status_word::bit_string(word)
             << "current USPD time:"
             << QDateTime::fromMSecsSinceEpoch(qint64(timestamp_ms), Qt::UTC)
                    .toString("yyyy MM dd-hh:mm:ss");

    // The inputs as last known, flagged not topical, and the silence flag.
    state.word_time_ms = timestamp_ms;
    QVector<quint64> bits;
    // All 64 indices, 0 through 63, are owed whatever the multiplexor says, so every point goes
    // out again, now flagged not topical.
    for (int i = 0; i <= status_word::silence_bit; ++i)
        bits.append(quint64(i));
    const QList<Channel> targets = bindings.spontaneous(addressing().ca_of(*registered),
                                                        meter.modem_id, "Not send data to SCADA");
    // The points are owed first and then feed runs for the same targets, so they go out now rather
    // than waiting for the next reading.
    owe(targets, meter.modem_id, ImageObject::Kind::Point, bits);
    feed(targets);
}
