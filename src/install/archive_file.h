#pragma once

#include <QFile>
#include <QIODevice>

namespace ostrel::install {

/**
 * A package file as QuaZip reads it: small reads with a seek around each. Serves them from a
 * mapped window of the file, so that they cost no system call, and moves the window on as the
 * reading does; the window bounds what is mapped at any time. Read only; one thread.
 */
class ArchiveFile: public QIODevice
{
public:
    static constexpr qint64 kWindowBytes = 8 * 1024 * 1024;

    explicit ArchiveFile(const QString& path);
    ~ArchiveFile() override;

    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool isSequential() const override { return false; }
    QString path() const { return m_file.fileName(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool mapWindowAt(qint64 offset);

    QFile m_file;
    qint64 m_size = 0;
    uchar* m_window = nullptr;
    qint64 m_windowStart = 0;
    qint64 m_windowSize = 0;
};

} // namespace ostrel::install
