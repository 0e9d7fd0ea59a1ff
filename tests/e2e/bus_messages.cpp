#include "bus_messages.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray reading_json(uint32_t modem_id, qint64 timestamp_s, const QVariantMap &values,
                        const QVariantMap &extended)
{
    QJsonObject data;
    data["data"] = QJsonObject::fromVariantMap(values);
    QJsonObject o;
    o["modem_id"] = qint64(modem_id);
    o["timestamp"] = timestamp_s;
    o["data"] = data;
    o["extended_data"] = QJsonObject::fromVariantMap(extended);
    return compact(o);
}

QByteArray event_json(uint32_t modem_id, qint64 timestamp_s, int event_code)
{
    QJsonObject o;
    o["modem_id"] = qint64(modem_id);
    o["timestamp"] = timestamp_s;
    o["event_code"] = event_code;
    o["parameter"] = 0;
    return compact(o);
}

QByteArray input_events_json(uint32_t modem_id, const QJsonArray &entries)
{
    QJsonObject o;
    o["tag"] = "mervox.event";
    o["modem_id"] = qint64(modem_id);
    o["data"] = entries;
    return compact(o);
}

QJsonObject input_event(int event, qint64 timestamp_s)
{
    QJsonObject e;
    e["type"] = 10;
    e["event"] = event;
    e["timestamp"] = timestamp_s;
    return e;
}

QVariantMap status_word(uint64_t word)
{
    return {{"0000600307FF", double(word)}};
}
