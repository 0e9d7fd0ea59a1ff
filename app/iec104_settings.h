#pragma once

#include "iec104/event_buffer.h"
#include "iec104/event_queue.h"
#include "iec60870/server.h"

#include <QString>
#include <QStringList>

#include <optional>

// The [iec104] group of iec_settings.ini: transport, port, connection limit,
// link parameters, TLS, the form of refusals and the bound of each master's events. Without the keys the defaults are the link as it
// always was: plain TCP on 2404, 20 connections, k=12 w=8 t0=10 t1=15 t2=10 t3=20.
struct Iec104Settings {
    enum class ClientCert { Required, Optional };

    quint16 port = 2404; // plain TCP; 0 switches it off
    int max_connections = 20;
    iec60870::ApciParameters apci;
    // TLS is on when both the certificate and its key are set.
    QString tls_cert_file;
    QString tls_key_file;
    QString tls_ca_file;
    ClientCert tls_client_cert = ClientCert::Required;
    QStringList tls_fingerprints; // SHA-256, lower-case hex without separators
    quint16 tls_port = 19998;
    // Refusals answered as the station did before the standard's causes (one switch for
    // masters set up against those answers).
    bool legacy_answers = false;
    // Time-tagged events one master may have waiting; past it that master is closed.
    int event_queue_size = EventQueue::default_capacity;
    // Time-tagged events kept per CA while no master is bound to it; 0 keeps none.
    int event_buffer_size = EventBuffer::default_capacity;

    bool tls_enabled() const { return !tls_cert_file.isEmpty() && !tls_key_file.isEmpty(); }
};

// Reads the group; every value out of its range or unreadable is logged and
// its default kept.
Iec104Settings read_iec104_settings(const QString &file_name);

// One line for the start-up log: transport, ports, limits, link parameters.
QString describe_iec104_settings(const Iec104Settings &settings);

// The station's certificate, key and CA from their files; logged and empty
// when one cannot be used.
std::optional<iec60870::TlsOptions> load_iec104_tls(const Iec104Settings &settings);

// Puts the settings into the server before it starts.
void apply_iec104_settings(const Iec104Settings &settings, iec60870::Server &server);
