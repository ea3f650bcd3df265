#pragma once

#include <QString>
#include <QStringList>

namespace ostrel::install {

/** Why a package entry's name or link target is refused; Ok when it is not. */
enum class NameVerdict: int
{
    Ok = 0, //< Normalised; usable on every platform.
    Empty = 1, //< Nothing is left of it.
    Absolute = 2, //< Rooted ("/x", "\x"); a drive ("C:") falls under the characters rule.
    LeavesTree = 3, //< A ".." climbs above where the name starts.
    TrailingDotOrSpace = 4, //< Windows would drop it: the checked name is not the written one.
    ForbiddenCharacter = 5, //< ':' (a stream or a drive), <>"|?* or a control character.
    DeviceName = 6, //< CON, PRN, AUX, NUL, COM1-9, LPT1-9 (with any extension).
    TooDeep = 7, //< More than kMaxNameDepth parts: deeper than any agent, and than removal goes.
};

/** The most parts a name may have. */
constexpr int kMaxNameDepth = 64;

/** A short English reason for a verdict, for logs and user texts. */
const char* reasonOf(NameVerdict verdict);

/**
 * Splits a package path into the components that will exist on disk, the same on every
 * platform: "/" and "\" separate, empty and "." components are dropped, ".." takes back the
 * component before it (and may not climb above the start), and every component must be a name
 * that Windows would write as it stands, at most kMaxNameDepth of them. The one place where
 * names from a package are judged:
 * the rest of the code sees only what this returns.
 */
NameVerdict normalizeName(const QString& path, QStringList* components);

/** Whether one component passes the Windows rules above (any platform). */
NameVerdict judgeComponent(const QString& component);

} // namespace ostrel::install
