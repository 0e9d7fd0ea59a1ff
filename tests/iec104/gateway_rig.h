/*
 * Runs the gateway inside the test process instead of as a daemon. GatewayRig constructs
 * IEC104_Controller on port 0 and hands out masters connected to the bound port. Readings go
 * straight into send_mess_to_SCADA instead of over the bus. LogCapture stores every Qt message in
 * a static list that count searches.
 */
#pragma once

// The gateway in this process: registry file in a temporary working
// directory, IEC 104 server on a free loopback port, the log captured.

#include "e2e_fixture.h"
#include "iec104/iec104_controller.h"
#include "model/model_convertors.h"

#include <QDir>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class LogCapture {
public:
    // The list is cleared after installing the handler, so each capture starts empty. Messages are
    // only stored, not passed on, until the destructor restores the previous handler.
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handle); lines().clear(); }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static int count(const QString &text)
    {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        lines().append(msg);
    }
    QtMessageHandler previous_;
};

class GatewayRig {
public:
    // The working directory is switched to the temporary one before the controller is built, and
    // restored in the destructor. start's result is kept in started for the test to check.
    explicit GatewayRig(const XmlConfig &config) : previous_dir_(QDir::currentPath())
    {
        write_meters_xml(dir_.path(), config);
        QDir::setCurrent(dir_.path());
        gateway = std::make_unique<IEC104_Controller>();
        gateway->server().setPort(0);
        started = gateway->start();
    }
    ~GatewayRig()
    {
        // Masters are destroyed before the gateway, and the working directory is restored last.
        masters.clear();
        gateway.reset();
        QDir::setCurrent(previous_dir_);
    }

    quint16 port() const { return gateway->server().serverPort(); }

    // A master connected, activated and (unless ca < 0) interrogated.
    TestMaster &master(int ca = -1)
    {
        masters.push_back(std::make_unique<TestMaster>());
        TestMaster &m = *masters.back();
        // A failed connection only warns. The master is still stored and returned.
        if (!m.connectAndActivate(port()))
            qWarning("master did not connect");
        if (ca >= 0)
            m.interrogate(uint16_t(ca));
        // Clearing drops the interrogation answer, so received holds only later traffic.
        m.received.clear();
        return m;
    }

    // A reading as the bus delivers it.
    void reading(uint32_t modem_id, qint64 timestamp_s, const QVariantMap &values,
                 const QVariantMap &extended = {})
    {
        gateway->send_mess_to_SCADA(from_json<model::message>(
            reading_json(modem_id, timestamp_s, values, extended)));
    }

    Meter &meter(uint32_t modem_id) { return gateway->get_meters_for_scada()[modem_id]; }
    // What the gateway holds of a meter, or of one never heard from.
    ProcessImage::MeterState state(uint32_t modem_id) const
    {
        return gateway->process_image().state_of(modem_id);
    }

    template <typename T>
    static T from_json(const QByteArray &json)
    {
        return fromJson<T>(QJsonDocument::fromJson(json).object());
    }

    std::unique_ptr<IEC104_Controller> gateway;
    std::vector<std::unique_ptr<TestMaster>> masters;
    bool started = false;

private:
    QTemporaryDir dir_;
    QString previous_dir_;
};
