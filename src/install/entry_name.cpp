/*
 * Judges package entry names against what Windows would write unchanged, with the same result on
 * every platform. normalizeName() splits a path on either slash and folds "." and "..". It passes
 * each remaining component to judgeComponent(), which checks for trailing dots and spaces and for
 * forbidden characters, and uses isDeviceName() for reserved device names. reasonOf() turns the
 * first failing verdict into text.
 */
#include "entry_name.h"

#include <cstring>

namespace ostrel::install {

namespace {

constexpr const char* kForbiddenCharacters = "<>:\"|?*";

bool isDeviceName(const QString& component)
{
    // Windows reads "CON.txt" and "CON .txt" as the device CON.
    const QString base = component.section('.', 0, 0).trimmed().toUpper();
    static const QStringList kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (kDevices.contains(base))
        return true;
    // COM and LPT are devices only with one trailing digit from 1 to 9: "COM0" and "COM10" pass.
    if (base.size() != 4 || !(base.startsWith("COM") || base.startsWith("LPT")))
        return false;
    const QChar digit = base[3];
    // Superscript one to three count as digits there too.
    return (digit >= '1' && digit <= '9') || digit == QChar(0x00B9) || digit == QChar(0x00B2)
        || digit == QChar(0x00B3);
}

} // namespace

const char* reasonOf(NameVerdict verdict)
{
    switch (verdict)
    {
        case NameVerdict::Ok: return "usable";
        case NameVerdict::Empty: return "empty";
        case NameVerdict::Absolute: return "absolute";
        case NameVerdict::LeavesTree: return "climbs out with \"..\"";
        case NameVerdict::TrailingDotOrSpace: return "a part ends in a dot or a space";
        case NameVerdict::ForbiddenCharacter: return "a part holds a character Windows refuses";
        case NameVerdict::DeviceName: return "a part is a Windows device name";
        case NameVerdict::TooDeep: return "more than 64 folders deep";
    }
    return "unknown";
}

NameVerdict judgeComponent(const QString& component)
{
    if (component.endsWith('.') || component.endsWith(' '))
        return NameVerdict::TrailingDotOrSpace;
    for (const QChar c: component)
    {
        const ushort code = c.unicode();
        // Control characters and DEL are refused as well as the listed ASCII ones; non-ASCII
        // characters are never looked up.
        const bool forbidden = code < 0x20 || code == 0x7F
            || (code < 0x80 && std::strchr(kForbiddenCharacters, static_cast<char>(code)));
        if (forbidden)
            return NameVerdict::ForbiddenCharacter;
    }
    return isDeviceName(component) ? NameVerdict::DeviceName : NameVerdict::Ok;
}

NameVerdict normalizeName(const QString& path, QStringList* components)
{
    components->clear();
    if (path.startsWith('/') || path.startsWith('\\'))
        return NameVerdict::Absolute;
    // "a/./b/../c" yields [a, c]; "../x" is LeavesTree, since ".." finds nothing to take back.
    for (const QString& part: QString(path).replace('\\', '/').split('/'))
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            if (components->isEmpty())
                return NameVerdict::LeavesTree;
            components->removeLast();
            continue;
        }
        if (const NameVerdict verdict = judgeComponent(part); verdict != NameVerdict::Ok)
            return verdict;
        *components << part;
        // Depth is checked after each addition, so a path that passes 64 parts is refused even if
        // a later ".." would shorten it.
        if (components->size() > kMaxNameDepth)
            return NameVerdict::TooDeep;
    }
    return components->isEmpty() ? NameVerdict::Empty : NameVerdict::Ok;
}

} // namespace ostrel::install
