/*
 * Keeps a package's partial download in packagePath + ".tmp", with a JSON record beside it in
 * ".tmp.resume", so that a later open() can go on from where the bytes stopped. open() trusts the
 * record only when its age, its sizes, its validator and a CRC-32 of the last bytes all agree with
 * the part file; it then cuts the file to the recorded count, and otherwise it removes both and
 * creates the file anew. beginAt() fixes where the body lands, written() refreshes the record
 * every kRecordEveryBytes without a sync, keep() syncs the file and then records, and complete()
 * renames the part over the package.
 */
#include "part_file.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <zlib.h>

#include <common/files.h>
#include <install/file_system.h>

namespace {

constexpr const char* kPartSuffix = ".tmp";
constexpr const char* kRecordSuffix = ".tmp.resume";
constexpr qint64 kMaxRecordBytes = 4096;
constexpr int kMaxValidatorBytes = 512;

} // namespace

PartFile::PartFile(const QString& packagePath):
    m_packagePath(packagePath),
    m_file(packagePath + kPartSuffix),
    m_recordPath(packagePath + kRecordSuffix)
{
}

bool PartFile::open()
{
    m_resume = {};
    const QFileInfo part(m_file.fileName());
    const QFileInfo record(m_recordPath);
    const QJsonObject held = QJsonDocument::fromJson(ostrel::install::readRecord(
        record.absolutePath(), record.fileName(), kMaxRecordBytes)).object();
    const QDateTime written = QDateTime::fromString(held.value("written").toString(), Qt::ISODate);
    // A missing or non-numeric key reads as -1, which the bytes > 0 and total > 0 checks below
    // then reject.
    const qint64 bytes = static_cast<qint64>(held.value("bytes").toDouble(-1));
    const qint64 total = static_cast<qint64>(held.value("total").toDouble(-1));
    const QByteArray validator = held.value("validator").toString().toUtf8();
    const quint32 tail = static_cast<quint32>(held.value("tail").toDouble(-1));
    // The record is accepted only when it is at most kMaxAgeDays old and no more than 60 s in the
    // future. The part must be a regular file, not a link. Its count must lie in 1..part size and
    // below the total, since a complete package is never resumed. The tail checksum is recomputed
    // from the file: with bytes = 100000 it covers bytes 34464..100000.
    const bool valid = written.isValid()
        && written.daysTo(QDateTime::currentDateTimeUtc()) <= kMaxAgeDays
        && written <= QDateTime::currentDateTimeUtc().addSecs(60) && !part.isSymLink()
        && part.isFile() && bytes > 0 && bytes <= part.size() && total > 0 && bytes < total
        && !validator.isEmpty() && validator.size() <= kMaxValidatorBytes
        && tail == tailChecksum(bytes);
    // The part is opened read-write so that its bytes survive. resize() drops whatever was written
    // after the last record, and seek() makes the writes append at that point.
    if (valid && m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) && m_file.resize(bytes)
        && m_file.seek(bytes))
    {
        m_resume = {bytes, validator, total};
        m_bytes = m_recorded = bytes;
        qInfo() << "[Ostrel] A download broken off earlier goes on from byte" << bytes << "of"
                << total;
        return true;
    }
    // The file may be open here, when open() succeeded but resize() or seek() failed.
    m_file.close();
    // Whatever is at the part file's path (a link planted there, a directory) goes, and the
    // new file is created afresh, never through a link.
    discard();
    m_bytes = m_recorded = 0;
    // NewOnly makes the open fail rather than reuse anything that reappeared at the path after
    // discard().
    return m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
}

bool PartFile::beginAt(qint64 offset, const QByteArray& validator, qint64 total)
{
    // A whole-package answer (200) must not land on top of old bytes, so the file is truncated
    // first. Any other offset keeps the position that open() left.
    if (offset == 0 && (m_bytes > 0 || m_file.size() > 0))
    {
        if (!m_file.resize(0) || !m_file.seek(0))
            return false;
    }
    m_bytes = m_recorded = offset;
    // At most kMaxValidatorBytes + 1 bytes are copied, enough to tell an oversized validator. An
    // empty validator stops written() and keep() from ever writing a record.
    m_resume = {offset, validator.left(kMaxValidatorBytes + 1), total};
    if (m_resume.validator.size() > kMaxValidatorBytes)
        m_resume.validator.clear(); //< Not one that a record keeps: no going on from it.
    return true;
}

void PartFile::written(qint64 bytes)
{
    m_bytes = bytes;
    // With m_recorded = 0, the record is written once 8388608 bytes are in. m_recorded advances
    // only when the write succeeds, so a failed write is tried again on the next call.
    if (m_bytes - m_recorded >= kRecordEveryBytes && !m_resume.validator.isEmpty()
        && writeRecord(/*durable*/ false))
    {
        m_recorded = m_bytes;
    }
}

void PartFile::keep()
{
    if (m_resume.validator.isEmpty() || m_bytes == 0 || !m_file.isOpen())
        return;
    // Only bytes on the disk are counted: a record that promises more than a crash left would
    // splice garbage into the package.
    if (!m_file.flush() || !ostrel::install::syncFile(m_file))
        return;
    if (writeRecord(/*durable*/ true))
        m_recorded = m_bytes;
}

quint32 PartFile::tailChecksum(qint64 end) const
{
    QFile part(m_file.fileName());
    // The start is clamped to 0 for a short part: an end of 1000 covers bytes 0..1000.
    const qint64 start = qMax<qint64>(0, end - kTailBytes);
    // A separate read handle is used so that m_file's write position is not moved.
    if (!part.open(QIODevice::ReadOnly) || !part.seek(start))
        return 0;
    const QByteArray tail = part.read(end - start);
    if (tail.size() != end - start)
        return 0;
    return static_cast<quint32>(::crc32(0, reinterpret_cast<const Bytef*>(tail.constData()),
        static_cast<uInt>(tail.size())));
}

bool PartFile::writeRecord(bool durable)
{
    // The numbers are stored as doubles because QJsonValue has no 64-bit integer.
    const QJsonObject held{{"validator", QString::fromUtf8(m_resume.validator)},
        {"total", static_cast<double>(m_resume.total)}, {"bytes", static_cast<double>(m_bytes)},
        {"tail", static_cast<double>(tailChecksum(m_bytes))},
        {"written", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    const QFileInfo record(m_recordPath);
    return ostrel::install::writeRecord(record.absolutePath(), record.fileName(),
        QJsonDocument(held).toJson(QJsonDocument::Compact), durable);
}

void PartFile::removeRecord()
{
    const QFileInfo record(m_recordPath);
    ostrel::install::removeRecord(record.absolutePath(), record.fileName());
}

void PartFile::discard()
{
    m_file.close();
    ostrel::removePath(m_file.fileName());
    removeRecord();
    m_resume = {};
    m_bytes = m_recorded = 0;
}

bool PartFile::complete(QString* error)
{
    m_file.close();
    // Closing first lets the error state include the final flush.
    if (m_file.error() != QFileDevice::NoError)
    {
        *error = m_file.errorString();
        return false;
    }
    // The record goes before the rename: if the rename fails, the next open() finds no record and
    // discards the part.
    removeRecord();
    // QFile::rename() does not overwrite an existing file, so any old package is removed first.
    ostrel::removePath(m_packagePath);
    if (!m_file.rename(m_packagePath))
    {
        *error = m_file.errorString();
        return false;
    }
    return true;
}
