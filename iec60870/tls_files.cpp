/*
 * Reads a PEM private key from a file, trying RSA and then EC; an unopenable file or unparsable
 * text gives a null key.
 */
#include "tls_files.h"

#include <QFile>

namespace iec60870 {

QSslKey readPrivateKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    const QByteArray pem = file.readAll();
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
        const QSslKey key(pem, algorithm, QSsl::Pem);
        if (!key.isNull())
            return key;
    }
    return QSslKey();
}

} // namespace iec60870
