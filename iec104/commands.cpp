// Commands and reads from SCADA: each becomes a request to the platform's application service.
#include "iec104/iec104_controller.h"

#include "iec104/station_types.h"
#include "iec104/trace_log.h"
#include "model/iec_obis.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <bitset>
#include <cmath>
#include <optional>

using iec60870::Asdu;
using iec60870::Cot;
using iec60870::TypeId;

// Both commands and reads from SCADA are emitted under this routing key; the key below goes into
// the sender field of each request that make_request_from_scada_to_radivivuru builds.
const QString routing_key_commands_from_scada = QStringLiteral("cmd.in.radivivuru_local");
const QString routing_key_answer_command_result =
    QStringLiteral("cmd.in.http_proxy_google_r_radivivuru");

namespace {

// Gives local time as year, month and day separated by spaces, then the time; it is used only to
// stamp trace lines.
QString now_text()
{
    return QDateTime::currentDateTime().toString("yyyy MM dd-hh:mm:ss");
}

// The log has always shown the code lower-cased.
QString obis_hex(const OBIS &obis)
{
    return get_hex_key_from_OBIS(obis).toLower();
}

// A command value as 64 bits: an integer as it stands, a number by its integer part; a number
// no 64-bit integer holds shows as 0.
QString value_bits(const QVariant &value)
{
    uint64_t bits = 0;
    if (value.userType() == QMetaType::LongLong) {
        bits = uint64_t(value.toLongLong());
    } else {
        const double whole = std::trunc(value.toDouble());
        if (std::isfinite(whole) && whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
            bits = uint64_t(int64_t(whole));
        else if (std::isfinite(whole) && whole > 0 && whole < 18446744073709551616.0)
            bits = uint64_t(whole);
    }
    return QString::fromStdString(std::bitset<64>(bits).to_string());
}

// The meter and parameter that an address from SCADA points at.
struct CommandTarget {
    Meter meter;
    int iec_address; // inside the meter
    // Empty when the meter has no parameter with this iec_address; callers refuse such a request
    // with UnknownIoa.
    std::optional<MeterParams> parameter;
};

// Empty when no meter is there.
std::optional<CommandTarget> find_command_target(const Addressing &addresses, const Asdu &asdu,
                                                 uint32_t ioa)
{
    std::optional<Addressing::Target> found = addresses.target_of(asdu.ca(), ioa);
    if (!found) {
        qDebug() << "No meter for asdu ca:" << asdu.ca() << "IOA:" << ioa;
        return std::nullopt;
    }
    CommandTarget target{std::move(found->meter), found->iec_address, std::nullopt};
    // This is a linear scan, and when several parameters share the iec_address, the first one in
    // meter_params wins.
    for (const MeterParams &param : target.meter.meter_params) {
        if (param.iec_address == target.iec_address) {
            target.parameter = param;
            break;
        }
    }
    return target;
}

// A decoded command: the value to publish, and whether it only selects (S/E = 1).
struct CommandValue {
    QVariant value;
    bool select = false;
};

// Decodes the first object of a command of one type; empty when the value is refused.
using CommandDecoder = std::optional<CommandValue> (*)(const iec60870::InformationObject &io);

// S/E passes through as select, and the state becomes 1.0 or 0.0, so it is published as a number.
std::optional<CommandValue> single_command(const iec60870::InformationObject &io)
{
    return CommandValue{io.state ? 1.0 : 0.0, io.select};
}

// The float that the object carries is widened to double and published as it is.
std::optional<CommandValue> setpoint_normalized(const iec60870::InformationObject &io)
{
    qCDebug(iec_trace_gateway) << "received command set, normal value";
    qCDebug(iec_trace_gateway) << "IOA:" << io.ioa << "recieved normalized value:" << io.floatValue;
    return CommandValue{double(io.floatValue), io.select};
}

std::optional<CommandValue> setpoint_short(const iec60870::InformationObject &io)
{
    qCDebug(iec_trace_gateway) << "received command set, float value:" << io.floatValue;
    // The platform cannot act on a value that is no number.
    if (!std::isfinite(io.floatValue)) {
        qWarning() << "Set-point refused: value not finite. IOA:" << io.ioa;
        return std::nullopt;
    }
    return CommandValue{double(io.floatValue), io.select};
}

// The select flag is fixed to false, so a bitstring is never answered as a select.
std::optional<CommandValue> bitstring(const iec60870::InformationObject &io)
{
    qCDebug(iec_trace_gateway) << "IOA:" << io.ioa << "recieved bit val:" << io.bits
                               << "bit string:"
                               << QString::fromStdString(std::bitset<32>(io.bits).to_string());
    // The exact 32 bits: a float would round them.
    return CommandValue{qint64(io.bits), false};
}

struct CommandType {
    TypeId type;
    CommandDecoder decode;
};

// Maps each command type this path executes to its decoder. For a type missing here, decoder_for
// returns null, and handle_command_from_scada treats that as a request whose handler is elsewhere.
const CommandType command_types[] = {
    {TypeId::C_SC_NA_1, single_command},
    {TypeId::C_SE_NA_1, setpoint_normalized},
    {TypeId::C_SE_NC_1, setpoint_short},
    {TypeId::C_BO_NA_1, bitstring},
};

CommandDecoder decoder_for(TypeId type)
{
    for (const CommandType &command : command_types) {
        if (command.type == type)
            return command.decode;
    }
    return nullptr;
}

} // namespace

// Returns true for every ASDU, so each one counts as handled. The test command C_TS_TA_1 goes to
// handle_test_command, and every other type goes to the command path.
bool IEC104_Controller::asduHandler(Connection *connection, const Asdu &asdu)
{
    qCDebug(iec_trace_gateway) << "asduHandler(). TypeID:" << iec60870::typeIdToString(asdu.type())
                               << "val type id:" << int(asdu.type());
    if (asdu.type() == TypeId::C_TS_TA_1)
        iec104_ctrlr->handle_test_command(connection, asdu);
    else
        iec104_ctrlr->handle_command_from_scada(connection, asdu);
    return true;
}

// Checks run in a fixed order: type, cause, value, meter, parameter, then write access. The first
// failure sends one refusal and returns. Only after that are deactivation, select and test
// answered here; a plain execute is published and confirmed with ActCon and ActTerm. Only the
// first information object of the ASDU is decoded and addressed.
void IEC104_Controller::handle_command_from_scada(Connection *connection, const Asdu &asdu)
{
    const auto refuse = [&](Cot reason) {
        connection->sendRefusal(asdu, answers.command_refusal(reason));
    };
    const TypeId type = asdu.type();
    const StationType *supported = request_type(type);
    const CommandDecoder decode = decoder_for(type);
    // Other requests have handlers of their own and come here only with a cause they do not
    // take; one that comes with a cause it takes has no handler.
    if (!supported || asdu.objects().empty() || (!decode && supported->takes(asdu.cot()))) {
        const char *type_name = iec60870::typeIdToString(type);
        qDebug() << "Not need command type. TypeID:" << type_name << "val type id:"
                 << int(type) << "Object type:" << type_name
                 << "val obj type:" << int(type);
        refuse(Cot::UnknownTypeId);
        return;
    }
    // Past this check decode is never null: a type without a decoder fails above when its cause is
    // taken, and here when it is not.
    if (!supported->takes(asdu.cot())) {
        qDebug() << "Cause of transmission not taken. TypeID:" << iec60870::typeIdToString(type)
                 << "COT:" << iec60870::cotToString(asdu.cot());
        refuse(Cot::UnknownCot);
        return;
    }
    // A refused value, such as a non-finite short float, is answered with ActivationCon.
    const std::optional<CommandValue> command = decode(asdu.objects().front());
    if (!command) {
        refuse(Cot::ActivationCon);
        return;
    }
    const std::optional<CommandTarget> target =
        find_command_target(addressing(), asdu, asdu.objects().front().ioa);
    if (!target) {
        // Under a common CA the meter is part of the object's address.
        refuse(addressing().common() ? Cot::UnknownIoa : Cot::UnknownCa);
        return;
    }

    qCDebug(iec_trace_gateway) << now_text() << "handle_command_from_scada()."
                               << "IOA:" << target->iec_address << "asdu ca:" << target->meter.asdu_ca
                               << "meter number:" << target->meter.modem_id
                               << "recieved value:" << command->value.toString();
    qCDebug(iec_trace_gateway) << "Bitset value:" << value_bits(command->value);
    if (!target->parameter) {
        qDebug() << "No meter parameter with ioa" << target->iec_address;
        refuse(Cot::UnknownIoa);
        return;
    }
    // Only a parameter whose mode_rw is exactly 2 can be written. Any other value ends the command
    // here, before anything reaches the platform.
    if (target->parameter->mode_rw != 2) {
        qDebug() << "Can't set parameter to meter. Access denied. OBIS:"
                 << obis_hex(target->parameter->obis);
        refuse(Cot::ActivationCon);
        return;
    }
    // Select and deactivation are answered here; only an execute reaches the platform.
    if (asdu.cot() == Cot::Deactivation) {
        qDebug() << "Command deactivated. IOA:" << target->iec_address << "asdu ca:" << target->meter.asdu_ca;
        // The copy keeps the type, address and objects and changes only the cause. Deactivation is
        // tested before select, so a deactivation with S/E set is still confirmed as a
        // deactivation.
        Asdu reply = asdu;
        reply.setCot(Cot::DeactivationCon);
        connection->sendAsdu(reply);
        return;
    }
    // A select gets a positive ActCon only. No ActTerm follows and nothing is kept, so the execute
    // that follows goes through every check again.
    if (command->select) {
        qDebug() << "Command selected. IOA:" << target->iec_address << "asdu ca:" << target->meter.asdu_ca;
        connection->sendActCon(asdu, false);
        return;
    }
    // A test command is answered as the real one would be, and nothing is carried out.
    if (asdu.isTest()) {
        qInfo() << "Test command checked, not carried out. TypeID:"
                << iec60870::typeIdToString(asdu.type()) << "IOA:" << target->iec_address
                << "asdu ca:" << target->meter.asdu_ca;
        connection->sendActCon(asdu, false);
        connection->sendActTerm(asdu);
        return;
    }
    const QByteArray request = make_request_from_scada_to_radivivuru(
        target->meter.modem_id, target->parameter->obis, command->value);
    qCDebug(iec_trace_gateway) << now_text() << "sending to appsandbox:"
                               << "IOA:" << target->iec_address << "OBIS:" << obis_hex(target->parameter->obis)
                               << "json data:" << request;
    qInfo() << "Command from" << connection->peerAddress() << "to meter" << target->meter.modem_id
            << "OBIS:" << obis_hex(target->parameter->obis) << "value:" << command->value.toString();
    Q_EMIT data_from_SCADA_to_routing_key(request, routing_key_commands_from_scada);
    // Confirmation goes out as soon as the request is emitted: ActCon and ActTerm are sent without
    // waiting for any answer from the platform.
    connection->sendActCon(asdu, false);
    connection->sendActTerm(asdu);
    return;
}

// Always returns true; any answer is sent by read_separate_ioa.
bool IEC104_Controller::readHandler(Connection *connection, const Asdu &asdu, uint32_t ioa)
{
    qCDebug(iec_trace_gateway) << "Call IEC104_Controller::readHandler(). ioa=" << ioa << "asdu ca:" << asdu.ca()
             << "COT:" << iec60870::cotToString(asdu.cot())
             << "Command:" << iec60870::typeIdToString(asdu.type());
    iec104_ctrlr->read_separate_ioa(connection, asdu, int(ioa));
    return true;
}

// A read has no confirmation: the value itself, when the platform answers, is the answer.
void IEC104_Controller::read_separate_ioa(Connection *connection, const Asdu &asdu, int ioa)
{
    // With answers_read_at_once set, the read is answered before the lookup and every later
    // refusal in this method is suppressed, so a refusal is never sent twice.
    const bool at_once = answers.answers_read_at_once();
    if (at_once) {
        connection->sendRefusal(asdu, Cot::UnknownCa);
        connection->sendActTerm(asdu);
    }
    const auto refuse = [&](Cot reason) {
        if (!at_once)
            connection->sendRefusal(asdu, reason);
    };
    const std::optional<CommandTarget> target = find_command_target(addressing(), asdu, uint32_t(ioa));
    if (!target) {
        // Under a common CA the meter is part of the object's address.
        refuse(addressing().common() ? Cot::UnknownIoa : Cot::UnknownCa);
        return;
    }
    qCDebug(iec_trace_gateway) << now_text() << "handle_command_from_scada()."
             << "IOA:" << target->iec_address << "asdu ca:" << target->meter.asdu_ca << "meter number:"
             << target->meter.modem_id << "common asdu:" << configurator.get_common_asdu();
    if (!target->parameter) {
        qDebug() << "No meter parameter with ioa" << target->iec_address;
        refuse(Cot::UnknownIoa);
        return;
    }
    // A test read is looked up and then dropped: nothing is noted or emitted, and no refusal goes
    // out.
    if (asdu.isTest()) {
        qInfo() << "Test read checked, not forwarded. IOA:" << target->iec_address << "asdu ca:" << target->meter.asdu_ca;
        return;
    }
    // An invalid QVariant leaves the inner data field out, so the request carries the command name
    // only.
    const QByteArray request =
        make_request_from_scada_to_radivivuru(target->meter.modem_id, target->parameter->obis, QVariant());
    qCDebug(iec_trace_gateway) << now_text() << "sending to appsandbox:"
             << "IOA:" << target->iec_address << "OBIS:" << obis_hex(target->parameter->obis)
             << "json data:" << request;
    // The read is noted before the emit, because receivers on a direct connection run inside
    // Q_EMIT.
    note_read_request(connection, target->meter.modem_id, target->parameter->obis, uint32_t(ioa));
    Q_EMIT data_from_SCADA_to_routing_key(request, routing_key_commands_from_scada);
}

// Builds the compact JSON body. cmd_id is a fresh UUID for each call, msg_type is send_dl_msg and
// sender is the answer routing key. data holds an empty api_key array, the meter number as a
// one-element modem_id array, and the command object.
QByteArray IEC104_Controller::make_request_from_scada_to_radivivuru(uint32_t meter_number,
                                                                    const OBIS &obis,
                                                                    const QVariant &value)
{
    // The command name is the OBIS text with _2 appended. data is added only for a valid value, so
    // a read made with QVariant() has none.
    QJsonObject command{{"cmd", get_string_OBIS_from_OBIS(obis) + "_2"}};
    if (value.isValid())
        command.insert("data", QJsonValue::fromVariant(value));
    const QJsonObject data{{"api_key", QJsonArray()},
                           {"modem_id", QJsonArray{qint64(meter_number)}},
                           {"data", command}};
    const QJsonObject request{{"cmd_id", QUuid::createUuid().toString()},
                              {"msg_type", "send_dl_msg"},
                              {"sender", routing_key_answer_command_result},
                              {"data", data}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

void IEC104_Controller::request_meter_data_for_scada(uint32_t meter_num)
{
    // Meter number 0 is ignored. Any other number goes out on data_from_SCADA, not on a routing
    // key, as a request_meter_data message.
    if (meter_num == 0)
        return;
    const QJsonObject request{{"msg_type", "request_meter_data"},
                              {"data", QJsonObject{{"meter_num", qint64(meter_num)}}}};
    Q_EMIT data_from_SCADA(QJsonDocument(request).toJson(QJsonDocument::Compact));
}
