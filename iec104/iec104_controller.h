#pragma once

#include "config/iec_controller_configurator.h"
#include "config/ioa_address.h"
#include "iec104/master_allow_list.h"
#include "iec60870/server.h"
#include "model/model_convertors.h"
#include "power/power_checker.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>

// IEC 60870-5-104 controlled station towards SCADA masters. Owns the meter
// registry and the power checker, runs the IEC 104 server on the main
// thread and routes every outgoing ASDU to the masters bound to its common
// address (CA). A master is bound to CA 0 when it sends STARTDT and to the
// CA of its interrogation afterwards; 65535 is the broadcast CA, served
// without time tags.
//
// One source file per data path:
//   iec104_controller.cpp  construction, start/stop, connections, routing
//   measured_values.cpp    readings to measured values, deadbands
//   telesignalisation.cpp  the status word and the data-timeout word
//   interrogation.cpp      interrogation answers and validity re-sends
//   meter_events.cpp       meter events and input events
//   commands.cpp, clock_sync.cpp, settings_write.cpp, settings_read.cpp:
//                          requests from SCADA and the web interface
class IEC104_Controller : public QObject {
    Q_OBJECT
public:
    static constexpr int broadcast_ca = 65535;

    explicit IEC104_Controller(QObject *parent = nullptr);
    ~IEC104_Controller() override;

    // Listens on all interfaces (port 2404 unless server().setPort() chose
    // another); true when the server runs.
    bool start();
    void stop();

    // The hosts that may connect; every host when not set.
    void set_allowed_masters(const MasterAllowList &allowed);

    // The IEC 104 server itself: its port and open connections.
    iec60870::Server &server() { return *slave; }

    QHash<uint32_t, Meter> &get_meters_for_scada();

Q_SIGNALS:
    void data_from_SCADA(QByteArray data);
    void data_from_SCADA_to_routing_key(QByteArray data, QString routing_key);
    void settings_data_to_web_interface(QByteArray data, QString backroute);

public Q_SLOTS:
    void send_mess_to_SCADA(model::message mess);
    void set_data_settings(const QJsonObject &settings);
    void process_event_to_scada(model::dev_event event);
    void process_event_message_to_scada(QJsonObject message);
    void set_eav_value(model::dev_value value);
    void handle_meter_data_timeout(Meter meter);
    void send_sporadic_all_data_to_all_clients();
    void send_sporadic_all_data_by_meter_to_all_clients(uint32_t meter_number);

private:
    using Connection = iec60870::Connection;
    using Asdu = iec60870::Asdu;
    using Cot = iec60870::Cot;
    using CP56Time2a = iec60870::CP56Time2a;

    // --- server, connections and routing (iec104_controller.cpp) ---
    static bool connectionRequestHandler(const QHostAddress &ipAddress);
    static void connectionEventHandler(Connection *connection, iec60870::ConnectionEvent event);
    void handle_connection_event(Connection *connection, iec60870::ConnectionEvent event);
    void set_need_ca(int ca, Connection *connection);
    QList<Connection *> find_connections_by_ca(int ca) const;
    void send_to_need_connection(const Asdu &asdu, int ca);
    bool any_master_connected() const;
    // The CA a meter is served under: the common CA when set, else its own.
    int effective_ca(const Meter &meter) const;
    // Where spontaneous data of a meter served under ca goes: ca itself
    // (time-tagged) and 65535 (untimed), each listed once when some master is
    // bound to it. Logs every other binding with skip_label.
    QList<int> spontaneous_targets(int ca, uint32_t modem_id, const char *skip_label);
    static MeterParams *find_parameter(Meter &meter, const OBIS &obis);
    // Adds io to asdu; when asdu is full it is handed to send and a new one
    // for next_ca (same type and cause) takes io.
    template <typename Send>
    static void add_object(Asdu &asdu, const iec60870::InformationObject &io, int next_ca,
                           Send send)
    {
        if (asdu.addObject(io))
            return;
        send(asdu);
        asdu = Asdu(asdu.type(), asdu.cot(), uint16_t(next_ca));
        asdu.addObject(io);
    }
    uint8_t get_quality_bit(const Meter &meter) const;
    int ioa_for(const Meter &meter, int iec_address) const;

    // --- measured values (measured_values.cpp) ---
    struct MeasuredValue {
        int ioa;
        float value;
    };
    void analyze_parameters_and_send(QMap<QString, QVariant> values, Meter &meter, int ca,
                                     uint64_t timestamp_ms, const QList<int> &targets);
    QList<MeasuredValue> analyze_parameters(const QMap<QString, QVariant> &values, Meter &meter);
    QList<MeasuredValue> analyze_read_reply(const QMap<QString, QVariant> &values, Meter &meter,
                                            uint64_t timestamp_ms);
    void send_measured_values(const QList<MeasuredValue> &values, int ca, uint8_t quality,
                              uint64_t timestamp_ms, const QList<int> &targets);
    // The unit-ratio factor of a parameter; empty (and logged) when the
    // ratio has none.
    std::optional<float> unit_ratio_factor(const Meter &meter, const MeterParams &param) const;
    bool check_need_send_delta(QVariant a, QVariant b, float delta);
    bool check_need_send_percent(QVariant last, QVariant value, float percent);
    void check_for_zero(QVariant &value, float zero_left, float zero_right);

    // --- telesignalisation (telesignalisation.cpp) ---
    void analyze_telesignalisation(QMap<QString, QVariant> &values, int ca, uint64_t timestamp_ms,
                                   Meter &meter, const QList<int> &targets);
    static std::bitset<64> reverse_telesignasiation(const std::bitset<64> &word, uint64_t mask);
    static uint64_t invert_mask(const Meter &meter);
    static QString bit_string(uint64_t word);
    void send_telesignalisation(uint64_t word, bool multiplexor, Cot cot, int ca, int meter_ca,
                                uint64_t timestamp_ms, uint8_t quality);
    void send_telesignalisation_bits(uint64_t word, int count, Cot cot, int ca, int meter_ca,
                                     uint64_t timestamp_ms, uint8_t quality);
    void add_iec_val_input_telesig(Asdu &asdu, unsigned index, bool value,
                                   const CP56Time2a &time, int ca, int meter_ca, uint8_t quality);

    // --- interrogation and validity re-sends (interrogation.cpp) ---
    static bool interrogationHandler(Connection *connection, const Asdu &asdu, uint8_t qoi);
    void req_interrogation(Connection *connection, const Asdu &asdu, Cot cot);
    void send_for_broadcast(Connection *connection, Cot cot);
    void send_meter_via_connection_on_interrogation(const Meter &meter, Connection *connection,
                                                    Cot cot);
    void send_telesignalisation_via_conection_on_interrogation(uint64_t word, bool multiplexor,
                                                               Cot cot, int ca, int meter_ca,
                                                               uint64_t timestamp_ms,
                                                               Connection *connection,
                                                               uint8_t quality);
    void send_to_scada_modem_id_on_interrogation(const Meter &meter, Cot cot);
    void send_to_scada_modem_id_on_interrogation(uint32_t modem_id, int meter_ca, Cot cot,
                                                 uint8_t quality);

    // --- meter events (meter_events.cpp) ---
    void apply_telesignalisation_event(Meter &meter, int ca, const QJsonObject &entry,
                                       const QList<int> &targets);

    // --- requests from SCADA and the web interface -----------------------
    // Owned by commands.cpp, clock_sync.cpp, settings_write.cpp and
    // settings_read.cpp; their author adds what else they need here.
    static bool asduHandler(Connection *connection, const Asdu &asdu);
    bool handle_command_from_scada(const Asdu &asdu);
    static bool readHandler(Connection *connection, const Asdu &asdu, uint32_t ioa);
    void read_separate_ioa(const Asdu &asdu, int ioa);
    QByteArray make_request_from_scada_to_radivivuru(uint32_t meter_number, const OBIS &obis,
                                                     const QVariant &value);
    void request_meter_data_for_scada(uint32_t meter_num);
    // Runs the clock command without blocking the loop; reply is called once
    // when it has ended.
    static void clockSyncHandler(Connection *connection, const Asdu &asdu,
                                 const CP56Time2a &new_time,
                                 iec60870::Server::ClockSyncReply reply);
    void handle_clock_synchronize_from_scada(const Asdu &asdu, uint64_t time_ms,
                                             iec60870::Server::ClockSyncReply reply);
    bool iec_data_write_settings(const QMap<QString, QVariant> &settings);
    // The reply data of "iec_data_read" and "version"; empty for other types.
    std::optional<QJsonObject> settings_read_data(const QString &msg_type) const;
    // --- end of the request block ---------------------------------------

    std::unique_ptr<iec60870::Server> slave;
    MasterAllowList allowed_masters;
    int need_ca = 0;
    bool with_time_tag = false;
    IEC_Controller_Configurator configurator;
    QMap<QString, QVariant> write_errors;
    QMap<Connection *, int> clients;
    bool read_request_pending = false;
    bool settings_changed = false;
    PowerChecker power_checker;
};

// The one gateway of the process; the server's handlers reach it here.
extern IEC104_Controller *iec104_ctrlr;
