// The test command from SCADA: the station shows it is there by mirroring the master's test
// sequence counter and time.
#include "iec104/iec104_controller.h"

#include "iec104/station_types.h"

#include <QDebug>

void IEC104_Controller::handle_test_command(Connection *connection, const Asdu &asdu)
{
    const iec60870::InformationObject &object = asdu.objects().front();
    if (!request_type(asdu.type())->takes(asdu.cot())) {
        qDebug() << "Test command refused. COT:" << iec60870::cotToString(asdu.cot());
        connection->sendRefusal(asdu, answers.command_refusal(Cot::UnknownCot));
        return;
    }
    if (answers.refuses_station_ioa(object.ioa)) {
        qDebug() << "Test command refused: IOA is not 0:" << object.ioa;
        connection->sendRefusal(asdu, Cot::UnknownIoa);
        return;
    }
    if (!addressing().serves_station(asdu.ca())) {
        qDebug() << "Test command refused: no meter for CA" << asdu.ca();
        connection->sendRefusal(asdu, answers.station_request_unknown_ca());
        return;
    }
    // It changes nothing, so the test bit makes no difference.
    qDebug() << "Test command answered. TSC:" << object.testSequence << "asdu ca:" << asdu.ca()
             << "test bit:" << asdu.isTest();
    connection->sendActCon(asdu, false);
}
