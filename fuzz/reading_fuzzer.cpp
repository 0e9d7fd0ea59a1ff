// libFuzzer target: the reader of readings against Qt's way. Whatever the reader takes
// must come out exactly as Qt's parser and fromJson give it; whatever it leaves, Qt's way
// handles as before.
#include "model/reading_parser.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdint>
#include <cstdlib>

namespace {

void check(const QByteArray &payload)
{
    const std::optional<model::message> fast = model::read_reading(payload);
    if (!fast)
        return;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    const QJsonObject object = document.object();
    // Taken by the reader: Qt must parse it as a plain reading, with the same content.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || object.value("tag").toString() == "mervox.event" || object.contains("event_code"))
        abort();
    if (!(*fast == model::fromJson<model::message>(object)))
        abort();
}

} // namespace

// Qt sets up some caches of its own on first use (number and time conversion), which the
// leak check would otherwise take for leaks of the first input that needs them.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(R"({"modem_id":1,"timestamp":60,"ttl":-1.5,"phy":"x","payload":"0a",)"
          R"("data":{"data":{"a":-0.0,"b":" 12.5 ","c":"NaN","d":1234567890123456789,"e":true}},)"
          R"("extended_data":{"f":[1,{"g":null}]}})");
    check("{bad");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
