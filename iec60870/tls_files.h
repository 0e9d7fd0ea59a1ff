#pragma once

#include <QSslKey>
#include <QString>

namespace iec60870 {

// An unencrypted PEM private key, RSA or EC; null when the file holds neither.
QSslKey readPrivateKey(const QString &path);

} // namespace iec60870
