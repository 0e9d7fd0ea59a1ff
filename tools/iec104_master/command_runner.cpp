/*
 * Drives one master connection through a fixed list of commands. On connect it requests STARTDT,
 * on activation it starts the first command, and each command then ends through complete(), which
 * logs the outcome and moves on with next(). current_ indexes the running command and confirmed_
 * records an activation confirmation for it. failed_ collects any negative outcome for the exit
 * code, and done_ keeps finished from being emitted twice. A single-shot timer bounds each
 * command: the reply timeout for a sent ASDU, or the duration of a watch.
 */
#include "command_runner.h"

#include "asdu_line.h"

#include <cstdio>

using namespace iec60870;

CommandRunner::CommandRunner(const QList<MasterCommand> &commands, uint16_t ca, int timeoutSeconds,
                             QObject *parent)
    : QObject(parent), commands_(commands), ca_(ca), timeoutMs_(timeoutSeconds * 1000),
      out_(stdout)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // On expiry a watch counts as success, and so does a command that got its confirmation but
        // no termination; anything else fails.
        const MasterCommand &c = commands_.at(current_);
        if (c.kind == MasterCommand::Kind::Watch)
            complete(true, "watch ended");
        else if (confirmed_)
            complete(true, "confirmed, no termination");
        else
            complete(false, "timed out");
    });
    connect(&master_, &Master::connected, this, [this] {
        say("# connected, STARTDT act");
        master_.startDataTransfer();
    });
    connect(&master_, &Master::activated, this, [this] {
        say("# STARTDT con");
        next();
    });
    connect(&master_, &Master::asduReceived, this, &CommandRunner::onAsdu);
    connect(&master_, &Master::disconnected, this, [this](const QString &reason) {
        // Once the list has ended, next() has already emitted finished, so a later disconnect is
        // not reported again.
        if (done_)
            return;
        done_ = true;
        say("# disconnected: " + reason);
        Q_EMIT finished(2);
    });
}

void CommandRunner::start(const QString &host, quint16 port,
                          const std::optional<QSslConfiguration> &tls)
{
    say(QStringLiteral("# connecting to %1:%2%3").arg(host).arg(port).arg(tls ? " over TLS" : ""));
    master_.connectToServer(host, port, tls);
}

void CommandRunner::next()
{
    // current_ starts at -1, so the first call runs command 0.
    ++current_;
    confirmed_ = false;
    if (current_ >= commands_.size()) {
        // done_ is set before close() so that a disconnect raised by closing is ignored instead of
        // turning into exit code 2.
        done_ = true;
        master_.close();
        Q_EMIT finished(failed_ ? 1 : 0);
        return;
    }
    const MasterCommand &c = commands_.at(current_);
    say("# " + c.text);
    if (const std::optional<Asdu> asdu = c.toAsdu(ca_)) {
        master_.sendAsdu(*asdu);
        timer_.start(timeoutMs_);
    } else {
        // A watch sends nothing and only waits its seconds.
        timer_.start(c.seconds * 1000);
    }
}

void CommandRunner::onAsdu(const Asdu &asdu)
{
    say(asduLine(asdu));
    // Every ASDU is printed, but only one that answers the current command affects it; before the
    // first command current_ is still -1.
    if (current_ < 0 || current_ >= commands_.size() || !answers(asdu))
        return;
    const MasterCommand &c = commands_.at(current_);
    // A negative answer fails whatever its cause and a termination ends any command. A read is
    // answered by a reply with cause Request. A confirmation only ends the clock command; others
    // keep waiting for termination or the timeout.
    if (asdu.isNegative()) {
        complete(false, "refused");
    } else if (asdu.cot() == Cot::ActivationTermination) {
        complete(true, "terminated");
    } else if (c.kind == MasterCommand::Kind::Read && asdu.cot() == Cot::Request) {
        complete(true, "answered");
    } else if (asdu.cot() == Cot::ActivationCon) {
        confirmed_ = true;
        if (c.kind == MasterCommand::Kind::Clock)
            complete(true, "confirmed");
    }
}

bool CommandRunner::answers(const Asdu &asdu) const
{
    const MasterCommand &c = commands_.at(current_);
    if (c.kind == MasterCommand::Kind::Watch)
        return false;
    // Read replies are matched by the IOA of their first object, not by type.
    if (c.kind == MasterCommand::Kind::Read && asdu.cot() == Cot::Request && !asdu.objects().empty())
        return asdu.objects().front().ioa == c.ioa;
    return asdu.type() == c.type()
        && (asdu.isNegative() || asdu.cot() == Cot::ActivationCon
            || asdu.cot() == Cot::ActivationTermination);
}

void CommandRunner::complete(bool positive, const QString &outcome)
{
    // The timer is stopped first so that a pending timeout cannot end the next command.
    timer_.stop();
    if (!positive)
        failed_ = true;
    say(QStringLiteral("# %1: %2").arg(commands_.at(current_).text, outcome));
    next();
}

void CommandRunner::say(const QString &line)
{
    out_ << line << '\n';
    out_.flush();
}
