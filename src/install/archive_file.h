#pragma once

#include <QFile>
#include <QIODevice>

namespace ostrel::install {

/**
 * A package file as QuaZip reads it: small reads with a seek around each, jumping between an
 * entry's data and the central directory at the end. Serves them from a few mapped windows of
 * the file, so that they cost no system call, and moves the least recently used window on as
 * the reading does; the windows bound what is mapped at any time. Read only; one thread.
 */
class ArchiveFile: public QIODevice
{
public:
    static constexpr qint64 kWindowBytes = 8 * 1024 * 1024;
    static constexpr int kWindows = 3;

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
    struct Window
    {
        uchar* data = nullptr;
        qint64 start = 0;
        qint64 size = 0;
        quint64 lastUse = 0;
    };

    /** The window that holds offset, mapped where none does; null on failure. */
    Window* windowAt(qint64 offset);
    void unmapAll();

    QFile m_file;
    qint64 m_size = 0;
    Window m_windows[kWindows];
    quint64 m_uses = 0;
};

} // namespace ostrel::install
