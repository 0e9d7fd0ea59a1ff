#pragma once

// Fixture library for gateway tests (target iec_e2e_fixture).
//
//   XmlConfig / write_meters_xml()   meters_for_scada.xml for a working dir:
//                                    meters, parameters, meter_timeout,
//                                    common_asdu (meters_xml.h)
//   DaemonProcess                    the real build/bin/iec_controller in a
//                                    QTemporaryDir with TZ=UTC and extra env
//                                    (e.g. IEC_TEST_POWER_GRACE_MS=1500);
//                                    launch() waits for both bus connections,
//                                    start() also for the IEC 104 server;
//                                    both fail at once, naming the process,
//                                    when another one holds port 2404, the
//                                    single-instance guard or a default queue
//                                    (daemon_occupants.h);
//                                    waitForLog(), mark(), logCount(), pid()
//                                    (daemon_process.h)
//   BusClient                        rabbitmq-c client playing the platform:
//                                    publish(), purge(); bus_defaults holds
//                                    the default exchange, queues and a
//                                    routing key the SCADA-data queue takes
//                                    (bus_client.h)
//   reading_json(), event_json(),    the platform's JSON (bus_messages.h)
//   input_events_json()
//   TestMaster                       an IEC 104 master on loopback: connect
//                                    and STARTDT, interrogate(ca, qoi),
//                                    waitFor(pred), received ASDUs
//                                    (test_master.h)
//
// A typical end-to-end test:
//
//   DaemonProcess daemon;
//   XmlConfig cfg; cfg.meters = {meter};
//   QVERIFY(write_meters_xml(daemon.dir(), cfg));
//   BusClient bus; QVERIFY(bus.connect());
//   QVERIFY(bus.purge(bus_defaults::scada_queue));
//   QVERIFY(daemon.start());
//   TestMaster scada; QVERIFY(scada.connectAndActivate(2404));
//   scada.interrogate(meter.asdu_ca);
//   bus.publish(bus_defaults::exchange, bus_defaults::scada_routing_key,
//               reading_json(id, secs, {{"0100200700FF", 230.5}}));
//   QVERIFY(scada.waitForSpontaneous(1));
//
// Tests that run the daemon take port 2404 and the machine-wide
// single-instance lock: register them with LABELS e2e and the CTest
// property RESOURCE_LOCK iec_daemon.

#include "bus_client.h"
#include "bus_messages.h"
#include "daemon_process.h"
#include "meters_xml.h"
#include "test_master.h"
