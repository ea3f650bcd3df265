#include "tcp_table.h"

namespace ostrel::net {

bool isLoopback4(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 && v4 == 0x7F000001;
}

bool reaches127(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 && (v4 == 0x7F000001 || v4 == 0))
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace ostrel::net
