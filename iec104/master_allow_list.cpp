/*
 * Builds the allow list from text entries and checks a peer address against it. `from_entries`
 * fills both the restriction flag and the parsed subnets, and `allows` reads only those two.
 */
#include "master_allow_list.h"

MasterAllowList MasterAllowList::from_entries(const QStringList &entries, QStringList *unreadable)
{
    MasterAllowList list;
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        list.restricted_ = true;
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
        // A null address from parseSubnet marks an entry it could not read; the entry still keeps
        // the list restricted.
        if (subnet.first.isNull()) {
            if (unreadable)
                unreadable->append(entry);
            continue;
        }
        list.subnets_.append(subnet);
    }
    return list;
}

bool MasterAllowList::allows(const QHostAddress &peer) const
{
    if (!restricted_)
        return true;
    // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d.
    bool is_ipv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&is_ipv4);
    // Unwrapping the mapped form lets an IPv4 entry match, since an IPv6 address is never inside
    // an IPv4 subnet.
    const QHostAddress address = is_ipv4 ? QHostAddress(ipv4) : peer;
    for (const QPair<QHostAddress, int> &subnet : subnets_) {
        if (address.isInSubnet(subnet))
            return true;
    }
    return false;
}
