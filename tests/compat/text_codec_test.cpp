// The codec layer that stands in for Core5Compat in the Windows flavour's QuaZip, against the
// real Core5Compat: the same archives give the same names, whatever their encoding.

#include <clocale>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QtCore5Compat/QTextCodec>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#define OSTREL_TEXT_CODEC_CLASS OstrelTextCodec
#include "../../compat/text_codec/include/QtCore5Compat/qtextcodec.h"

namespace {

/** Writes an archive whose one entry's name is these bytes, with or without the UTF-8 flag. */
void archiveWithName(const QString& path, const QByteArray& rawName, bool utf8Flag)
{
    QuaZip zip(path);
    zip.setFileNameCodec("ISO-8859-1"); //< Writes the bytes as they are.
    zip.setUtf8Enabled(utf8Flag);
    const QString name = utf8Flag ? QString::fromUtf8(rawName) : QString::fromLatin1(rawName);
    zip.open(QuaZip::mdCreate);
    QuaZipFile file(&zip);
    file.open(QIODevice::WriteOnly, QuaZipNewInfo(name));
    file.write("x");
    file.close();
    zip.close();
}

QString nameAsRead(const QString& path)
{
    QuaZip zip(path); //< The default codec: the locale's, as the extraction reads them.
    zip.open(QuaZip::mdUnzip);
    zip.goToFirstFile();
    return zip.getCurrentFileName();
}

} // namespace

TEST(TextCodecTest, SameNamesAsCore5CompatForCp437AndUtf8Archives)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    QTemporaryDir dir;
    struct Case { const char* name; QByteArray raw; bool utf8Flag; };
    const Case cases[] = {
        {"ascii", "ostrel-agent/ostrel-agent", false},
        {"cp437 umlauts", "ostrel-agent/\x84\x94\x81.txt", false}, //< äöü in CP437.
        {"cp437 box drawing", "ostrel-agent/\xC9\xCD\xBB", false},
        {"utf-8 without the flag", "ostrel-agent/\xC3\xA4\xC3\xB6.txt", false},
        {"utf-8 with the flag", "ostrel-agent/\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
    };
    for (const Case& c: cases)
    {
        const QString path = dir.path() + "/" + c.name + ".zip";
        archiveWithName(path, c.raw, c.utf8Flag);
        const QString read = nameAsRead(path); //< Through the real Core5Compat.
        const QString ours = c.utf8Flag ? QString::fromUtf8(c.raw)
            : OstrelTextCodec::codecForLocale()->toUnicode(c.raw);
        EXPECT_EQ(ours, read) << c.name;
        EXPECT_EQ(OstrelTextCodec::codecForLocale()->fromUnicode(read),
            QTextCodec::codecForLocale()->fromUnicode(read)) << c.name;
    }
}

TEST(TextCodecTest, CodecsByNameAsCore5CompatKnowsThem)
{
    for (const char* name: {"UTF-8", "ISO-8859-1", "UTF-16LE"})
    {
        ASSERT_NE(OstrelTextCodec::codecForName(name), nullptr) << name;
        ASSERT_NE(QTextCodec::codecForName(name), nullptr) << name;
        const QByteArray bytes("caf\xC3\xA9 \xE9!", 8);
        EXPECT_EQ(OstrelTextCodec::codecForName(name)->toUnicode(bytes),
            QTextCodec::codecForName(name)->toUnicode(bytes)) << name;
    }
    EXPECT_EQ(OstrelTextCodec::codecForName("no-such-codec"), nullptr);
    EXPECT_EQ(OstrelTextCodec::codecForName(static_cast<const char*>(nullptr)), nullptr);
}
