#pragma once

#include <memory>

#include <QIODevice>
#include <QString>

namespace ostrel::install {

/**
 * A package file as QuaZip and the central directory reader read it: small reads with a seek
 * around each, jumping between an entry's data and the central directory at the end. Serves
 * them from a few windows of the file read with ordinary positioned reads (pread, ReadFile) into
 * buffers of its own, and moves the least recently used window on as the reading does. A file
 * that another program truncates, or a disk that cannot read a sector, is a failed read with a
 * reason (error()), never a signal that ends the host. Read only; one thread.
 */
class ArchiveFile: public QIODevice
{
public:
    static constexpr qint64 kWindowBytes = 1024 * 1024;
    static constexpr int kWindows = 3;

    explicit ArchiveFile(const QString& path);
    ~ArchiveFile() override;

    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool isSequential() const override { return false; }
    QString path() const { return m_path; }

    /** Reads exactly size bytes at offset; false (and error() set) when they cannot be read. */
    bool readAt(qint64 offset, char* data, qint64 size);
    /** Why the last read or the opening failed; empty when none did. */
    QString error() const { return m_error; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    struct Window
    {
        std::unique_ptr<char[]> data;
        qint64 start = 0;
        qint64 size = 0; //< 0: holds nothing.
        quint64 lastUse = 0;
    };

    /** The window that holds offset, filled where none does; null on failure. */
    Window* windowAt(qint64 offset);
    /** Up to maxSize bytes at offset: what was read (short only at the end), -1 on failure. */
    qint64 copyAt(qint64 offset, char* data, qint64 maxSize);

    const QString m_path;
    qintptr m_file = -1;
    qint64 m_size = 0;
    Window m_windows[kWindows];
    quint64 m_uses = 0;
    QString m_error;
};

} // namespace ostrel::install
