// Linux: the TCP tables as /proc/net/tcp and tcp6 show them, one line per socket.

#include "tcp_table.h"

#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtEndian>

namespace ostrel::net {

namespace {

// The files hold one line per socket of the network namespace; a bound keeps a broken or hostile
// table from being read without end.
constexpr int kMaxSocketLines = 1 << 20;
constexpr int kMaxLineLength = 4096;

/** An address as the tables write it: 32-bit words in hexadecimal, each in the host's order. */
QHostAddress addressOf(const QByteArray& hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return {};
    quint8 bytes[16] = {};
    for (int word = 0; word < hex.size() / 8; ++word)
    {
        bool valid = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&valid, 16);
        if (!valid)
            return {};
        std::memcpy(bytes + word * 4, &value, sizeof(value));
    }
    if (hex.size() == 8)
    {
        quint32 v4 = 0;
        std::memcpy(&v4, bytes, sizeof(v4));
        return QHostAddress(qFromBigEndian(v4));
    }
    return QHostAddress(bytes);
}

TcpState stateOf(const QByteArray& hex)
{
    if (hex == "0A")
        return TcpState::Listen;
    if (hex == "03")
        return TcpState::SynReceived;
    if (hex == "01")
        return TcpState::Established;
    return TcpState::Other;
}

/** "ADDRESS:PORT" into its two parts; false when it is not of that form. */
bool endOf(const QByteArray& field, QHostAddress* address, int* port)
{
    const QList<QByteArray> parts = field.split(':');
    bool valid = false;
    if (parts.size() == 2)
        *port = parts[1].toInt(&valid, 16);
    *address = valid ? addressOf(parts[0]) : QHostAddress();
    return valid && !address->isNull();
}

} // namespace

bool readTcpRows(const std::function<bool(const TcpRow& row)>& visit)
{
    bool read = false;
    for (const char* table: {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        read = true;
        file.readLine(kMaxLineLength); //< Column titles.
        // Files in /proc report no size: read until a read brings nothing.
        for (int line = 0; line < kMaxSocketLines; ++line)
        {
            const QByteArray text = file.readLine(kMaxLineLength);
            if (text.isEmpty())
                break;
            const QList<QByteArray> fields = text.simplified().split(' ');
            TcpRow row;
            if (fields.size() < 10 || !endOf(fields[1], &row.local, &row.localPort)
                || !endOf(fields[2], &row.remote, &row.remotePort))
            {
                continue;
            }
            row.state = stateOf(fields[3]);
            row.owner = fields[9].toULongLong();
            if (visit(row))
                return true;
        }
    }
    return read;
}

} // namespace ostrel::net
