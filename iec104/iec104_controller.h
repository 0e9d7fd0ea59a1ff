#pragma once

#include "config/config_writer.h"
#include "config/iec_controller_configurator.h"
#include "config/settings_document.h"
#include "config/addressing.h"
#include "iec104/answer_rules.h"
#include "iec104/event_buffer.h"
#include "iec104/event_queue.h"
#include "iec104/event_replay.h"
#include "iec104/master_allow_list.h"
#include "iec104/master_bindings.h"
#include "iec104/meter_time.h"
#include "iec104/object_sender.h"
#include "iec104/pending_objects.h"
#include "iec104/process_image.h"
#include "iec60870/server.h"
#include "model/model_convertors.h"
#include "power/power_checker.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

// IEC 60870-5-104 controlled station towards SCADA masters: the facade that app/ wires to the
// bus. Owns the meter registry (configuration), the power checker, the process image (the run-time
// state of every meter) and the bindings of the connected masters; runs the IEC 104 server on the
// main thread. Every data path updates the image first and then sends to the masters that the
// bindings name for it.
//
// One source file per data path:
//   iec104_controller.cpp  construction, start/stop, connections, bindings
//   master_feed.cpp        spontaneous values and status points owed to each master, made
//                          from the image when it can take them; validity re-sends
//   event_feed.cpp         time-tagged events queued for each master, in order, and kept
//                          for the next master of a CA that none is bound to
//   measured_values.cpp    readings to measured values, deadbands
//   read_reply.cpp         reads from SCADA waiting for the platform's answer
//   telesignalisation.cpp  the status word, the data time-out and its end
//   interrogation.cpp      interrogation answers
//   meter_events.cpp       meter events and input events
//   commands.cpp, clock_sync.cpp, test_command.cpp, settings_write.cpp, settings_read.cpp:
//                          requests from SCADA and the web interface
class IEC104_Controller : public QObject {
    Q_OBJECT
public:
    static constexpr int broadcast_ca = MasterBindings::broadcast_ca;
    // How long a read from SCADA waits for the platform's answer (IEC_TEST_READ_TIMEOUT_MS
    // shortens it for tests).
    static constexpr int read_answer_timeout_ms = 120000;

    explicit IEC104_Controller(QObject *parent = nullptr);
    ~IEC104_Controller() override;

    // Listens on all interfaces (port 2404 unless server().setPort() chose
    // another); true when the server runs.
    bool start();
    void stop();

    // The hosts that may connect; every host when not set.
    void set_allowed_masters(const MasterAllowList &allowed);
    // How refused requests from SCADA are answered; the standard's causes when not set.
    void set_answer_rules(const AnswerRules &rules) { answers = rules; }
    // The events one master may have waiting before it is closed; for masters connecting later.
    void set_event_queue_size(int events) { event_queue_size = events; }
    // Keeps up to capacity events per CA that no master is bound to, journalled at
    // journal_path, and loads what the journal holds; 0: none kept.
    void set_event_buffer(int capacity, const QString &journal_path);

    // The IEC 104 server itself: its port and open connections.
    iec60870::Server &server() { return *slave; }

    QHash<uint32_t, Meter> &get_meters_for_scada();
    const ProcessImage &process_image() const { return image; }
    const MasterBindings &master_bindings() const { return bindings; }
    const MeterConfiguration &configuration() const { return configurator.configuration(); }

    // Readings from the bus since start: handled for a configured meter, rejected for another.
    struct ReadingCounts {
        quint64 handled = 0;
        quint64 rejected = 0;
    };
    const ReadingCounts &reading_counts() const { return readings; }
    // Settings writes answered since start: with write_result true, or false.
    struct SettingsWriteCounts {
        quint64 applied = 0;
        quint64 refused = 0;
    };
    const SettingsWriteCounts &settings_write_counts() const { return settings_writes; }
    // What a connected master is owed of the image and how many of its values were replaced
    // before it saw them; null for an unknown master.
    const PendingObjects *owed_to(iec60870::Connection *master) const;
    // The time-tagged events waiting for a connected master; 0 for an unknown one.
    int queued_events_of(iec60870::Connection *master) const;
    // Masters closed since start because their event queue was full.
    quint64 event_queue_overflows() const { return event_overflows; }
    // Events kept for masters not yet bound to their CA.
    int buffered_events() const { return event_buffer ? event_buffer->total() : 0; }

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
    using MeterState = ProcessImage::MeterState;

    // --- server, connections and bindings (iec104_controller.cpp) ---
    static bool connectionRequestHandler(const QHostAddress &ipAddress);
    static void connectionEventHandler(Connection *connection, iec60870::ConnectionEvent event);
    void handle_connection_event(Connection *connection, iec60870::ConnectionEvent event);
    void set_need_ca(int ca, Connection *connection);
    Addressing addressing() const { return Addressing(configurator.configuration()); }
    // The image keeps what the new configuration still has; unaddressable parameters are logged.
    void configuration_changed();
    void log_unaddressable_parameters();

    // --- what each master is owed (master_feed.cpp) ---
    // Marks the meter's objects of kind under keys owed to the masters of the targets.
    void owe(const QList<Channel> &targets, uint32_t modem_id, ImageObject::Kind kind,
             const QVector<quint64> &keys);
    // Has the masters of the targets send what the window lets out now.
    static void feed(const QList<Channel> &targets);
    // The next ASDU of objects owed to master, made from the image; empty when it is owed none.
    QByteArray next_owed_asdu(Connection *master);
    void resend_image(const QList<Meter> &meters);

    // --- time-tagged events (event_feed.cpp) ---
    // An event to the masters of targets: timed to those with time tags, untimed to the others;
    // kept in the buffer of the event's CA, or of 65535, when no master there takes it.
    void send_event(const QList<Channel> &targets, const Asdu &timed, const Asdu &untimed);
    // Queues it, or closes a master whose queue is full.
    void queue_event(Connection *master, const QByteArray &asdu);
    // A master bound to ca by its interrogation, the answer queued, is sent the events kept
    // for ca next.
    void start_replay(Connection *master, int ca);
    // The next kept event for master; empty when it has none (left).
    QByteArray next_buffered_event(Connection *master);
    // What master acknowledged of the kept events leaves the buffer.
    void buffered_events_acknowledged(Connection *master);

    // --- measured values (measured_values.cpp) ---
    // The OBIS numbers of the values due to the masters, stamped with timestamp_ms in the
    // image; the one under left_out, if any, is not a measured value.
    QVector<quint64> analyze_parameters(const model::reading_values &values, const Meter &meter,
                                        MeterState &state, uint64_t timestamp_ms,
                                        std::string_view left_out = {});

    // --- reads waiting for the platform's answer (read_reply.cpp) ---
    void note_read_request(Connection *master, uint32_t meter_number, const OBIS &obis,
                           uint32_t ioa);
    // A value that answers pending reads, with the masters that asked for it.
    struct ReadAnswer {
        MeasuredValue value;
        QList<Connection *> askers;
    };
    // Values of a message without "data" that answer a pending read of this meter.
    QVector<ReadAnswer> analyze_read_reply(const model::reading_values &values,
                                           const Meter &meter, MeterState &state,
                                           uint64_t timestamp_ms);
    // Each value with cause request to the masters that asked for it, spontaneously to the
    // other masters of targets.
    void send_read_answers(const QVector<ReadAnswer> &read_answers, int ca,
                           const QList<Channel> &targets, const CP56Time2a &time);

    // --- status word and data time-out (telesignalisation.cpp) ---
    // Stores the word of a reading (under status_word::reading_key); owes it to the targets
    // when it is the first, its multiplexor changed, the configuration changed or the meter
    // was silent.
    void analyze_telesignalisation(const model::reading_values &values, const Meter &meter,
                                   MeterState &state,
                                   const QList<Channel> &targets, uint64_t timestamp_ms,
                                   bool silence_ended);
    // The single points of a meter's word as stored (inverted for SCADA), IOA 64 added while
    // the meter is silent.
    QList<SinglePoint> status_points(const Meter &meter, const MeterState &state) const;
    // The bits of those points.
    static QVector<quint64> status_bits(const MeterState &state);
    std::optional<SinglePoint> silence_point(const Meter &meter, bool silent) const;

    // --- interrogation and validity re-sends (interrogation.cpp) ---
    static bool interrogationHandler(Connection *connection, const Asdu &asdu, uint8_t qoi);
    // Confirms with cause 9 and withdraws the rest of the master's interrogation of the CA;
    // negative when none is under way.
    void deactivate_interrogation(Connection *connection, const Asdu &asdu, uint8_t qoi);
    void req_interrogation(Connection *connection, const Asdu &asdu, Cot cot);
    // One meter's image (modem number, values, status word) to one master; the number of
    // objects it holds.
    int send_image(const Meter &meter, Connection *connection, Cot cot, bool timed_points);

    // --- meter events (meter_events.cpp) ---
    void apply_telesignalisation_event(const Meter &meter, MeterState &state,
                                       const QJsonObject &entry, const QList<Channel> &targets);

    // --- requests from SCADA and the web interface -----------------------
    // Owned by commands.cpp, clock_sync.cpp, test_command.cpp, settings_write.cpp and
    // settings_read.cpp; their author adds what else they need here.
    static bool asduHandler(Connection *connection, const Asdu &asdu);
    // Answers a test command with its own test sequence counter and time; it acts on nothing.
    void handle_test_command(Connection *connection, const Asdu &asdu);
    // Confirms and publishes an execute, or refuses with the cause the answer rules give.
    void handle_command_from_scada(Connection *connection, const Asdu &asdu);
    static bool readHandler(Connection *connection, const Asdu &asdu, uint32_t ioa);
    void read_separate_ioa(Connection *connection, const Asdu &asdu, int ioa);
    QByteArray make_request_from_scada_to_radivivuru(uint32_t meter_number, const OBIS &obis,
                                                     const QVariant &value);
    void request_meter_data_for_scada(uint32_t meter_num);
    // Runs the clock command without blocking the loop; reply is called once
    // when it has ended.
    static void clockSyncHandler(Connection *connection, const Asdu &asdu,
                                 const CP56Time2a &new_time,
                                 iec60870::Server::ClockSyncReply reply);
    void handle_clock_synchronize_from_scada(Connection *connection, const Asdu &asdu,
                                             uint64_t time_ms,
                                             iec60870::Server::ClockSyncReply reply);
    void handle_settings_requests();
    void reply_to_settings_request(const QJsonObject &settings,
                                   const std::optional<QJsonObject> &data);
    void iec_data_write_settings(const QJsonObject &settings);
    void apply_saved_settings(SettingsWrite &write);
    void reply_to_write(const QJsonObject &settings, const SettingsWrite &write);
    // The reply data of "iec_data_read" and "version"; empty for other types.
    std::optional<QJsonObject> settings_read_data(const QString &msg_type) const;
    // --- end of the request block ---------------------------------------

    std::unique_ptr<iec60870::Server> slave;
    MasterAllowList allowed_masters;
    AnswerRules answers;
    IEC_Controller_Configurator configurator;
    ConfigWriter config_writer;
    QQueue<QJsonObject> settings_requests;
    bool settings_save_pending = false;
    MasterBindings bindings;
    ProcessImage image;
    quint64 read_serial = 0;
    ReadingCounts readings;
    SettingsWriteCounts settings_writes;
    PowerChecker power_checker;
    QHash<Connection *, PendingObjects> owed;
    int event_queue_size = EventQueue::default_capacity;
    QHash<Connection *, EventQueue> queued_events;
    quint64 event_overflows = 0;
    std::unique_ptr<EventBuffer> event_buffer;
    QHash<Connection *, EventReplay> replays;
};

// The one gateway of the process; the server's handlers reach it here.
extern IEC104_Controller *iec104_ctrlr;
