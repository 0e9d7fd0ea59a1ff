#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QStringList>

// The hosts that may connect as IEC 104 masters: addresses ("10.0.0.5") and
// subnets ("10.0.0.0/24"). Without entries every host may connect. With
// entries only matching hosts may, also when none of the entries could be
// read: a list that was meant to restrict never opens the station to all.
class MasterAllowList {
public:
    MasterAllowList() = default;
    // Entries that are neither an address nor a subnet go to `unreadable`.
    static MasterAllowList from_entries(const QStringList &entries, QStringList *unreadable);

    bool restricts() const { return restricted_; }
    bool allows(const QHostAddress &peer) const;

private:
    bool restricted_ = false;
    QList<QPair<QHostAddress, int>> subnets_;
};
