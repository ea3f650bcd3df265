#pragma once

// The part of Qt 5's QTextCodec that QuaZip calls, over Qt 6's QStringConverter. It stands in
// for Qt6Core5Compat where that module cannot be built (the Windows flavour's cross build):
// codecs by locale and by name, and conversion of whole texts in both directions. Names that
// QStringConverter does not know give no codec, as an unknown name does in Qt 5.

#include <optional>

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringConverter>

// A test renames the class to compare it with the real one in the same program.
#ifndef OSTREL_TEXT_CODEC_CLASS
#define OSTREL_TEXT_CODEC_CLASS QTextCodec
#endif

class OSTREL_TEXT_CODEC_CLASS
{
public:
    /** The codec of the system's locale: UTF-8 on Unix, the ANSI code page on Windows. */
    static OSTREL_TEXT_CODEC_CLASS* codecForLocale()
    {
        return forEncoding(QStringConverter::System);
    }

    /** The codec of a name that QStringConverter knows ("UTF-8", "ISO-8859-1", ...), or null. */
    static OSTREL_TEXT_CODEC_CLASS* codecForName(const char* name)
    {
        if (!name)
            return nullptr;
        const std::optional<QStringConverter::Encoding> encoding =
            QStringConverter::encodingForName(name);
        return encoding ? forEncoding(*encoding) : nullptr;
    }

    static OSTREL_TEXT_CODEC_CLASS* codecForName(const QByteArray& name)
    {
        return codecForName(name.constData());
    }

    QByteArray name() const { return QByteArray(QStringConverter::nameForEncoding(m_encoding)); }

    QString toUnicode(const QByteArray& bytes) const
    {
        QStringDecoder decoder(m_encoding, QStringConverter::Flag::Stateless);
        return decoder.decode(bytes);
    }

    QString toUnicode(const char* chars) const { return toUnicode(QByteArray(chars)); }

    QByteArray fromUnicode(QStringView text) const
    {
        QStringEncoder encoder(m_encoding, QStringConverter::Flag::Stateless);
        return encoder.encode(text);
    }

private:
    explicit OSTREL_TEXT_CODEC_CLASS(QStringConverter::Encoding encoding): m_encoding(encoding) {}

    static OSTREL_TEXT_CODEC_CLASS* forEncoding(QStringConverter::Encoding encoding)
    {
        // One codec per encoding for the life of the process, as Qt 5 keeps them.
        static OSTREL_TEXT_CODEC_CLASS* codecs[QStringConverter::LastEncoding + 1] = {};
        static QBasicMutex mutex;
        const QMutexLocker lock(&mutex);
        OSTREL_TEXT_CODEC_CLASS*& codec = codecs[encoding];
        if (!codec)
            codec = new OSTREL_TEXT_CODEC_CLASS(encoding);
        return codec;
    }

    QStringConverter::Encoding m_encoding;
};
